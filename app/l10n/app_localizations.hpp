/*
 * Declares the table of UI texts and the ways to get one for a locale. Fixed texts are kept as
 * macro lists of method name and English text; KIVO_FIXED_TEXTS gathers them and is expanded
 * twice, into the pure virtual methods of the interface and into the English overrides, so one
 * entry yields both. Messages with parameters are declared by hand in both classes and defined in
 * the source file. A caller goes from a locale name, through the delegate or
 * lookupAppLocalizations, to a table it owns and reads through the interface. The tables have no
 * data members, so their methods can be called in any order.
 */
#pragma once
// The UI's message table. Every text a screen shows comes from here: fixed texts without
// parameters and messages built from names, counts, sizes and durations. The one table is
// English (AppLocalizationsEn); the app supports the single locale "en".
//
// Texts are plain concatenations of fixed parts and parameters: nothing is trimmed or
// escaped, whole numbers are plain decimal digits without grouping, sizes and durations
// arrive formatted (formatters.hpp), usernames arrive without "@" and the texts add it.
// A message with plural forms takes its zero form for exactly 0 (when it has one), its one
// form for exactly 1 (when it has one), else its other form.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <stdexcept>

namespace kivo::ui {

// The transfers screen, the transfer details and the transfer menu.
#define KIVO_TRANSFERS_TEXTS(X)                                    \
  X(transfersTitle, "Transfers")                                   \
  X(transfersPauseAll, "Pause all")                                \
  X(transfersResumeAll, "Resume all")                              \
  X(transfersNothingMoving, "Nothing moving.")                     \
  X(transfersActiveLabel, "Active")                                \
  X(transfersWaitingLabel, "Waiting")                              \
  X(transfersDoneToday, "Done today")                              \
  X(transfersFromGuest, "From a guest")                            \
  X(transferOpen, "Open")                                          \
  X(transferShowInFolder, "Show in folder")                        \
  X(transferShare, "Share")                                        \
  X(transferDownloadNow, "Download now")                           \
  X(transferPause, "Pause")                                        \
  X(transferResume, "Resume")                                      \
  X(transferCancel, "Cancel")                                      \
  X(transferSendAgain, "Send again")                               \
  X(transferRetry, "Retry")                                        \
  X(transferDeleteFromHistory, "Delete from history")              \
  X(transferDeleteTitle, "Delete from history?")                   \
  X(transferDeleteCaption, "Files already saved stay where they are.") \
  X(transferDelete, "Delete")                                      \
  X(transferPickAgain, "Pick the files again to resend.")          \
  X(transferDetailsTitle, "Transfer details")                      \
  X(transferDetailsClose, "Close")                                 \
  X(transferTook, "Took")                                          \
  X(transferSpeed, "Speed")                                        \
  X(transferTimeLeft, "Time left")                                 \
  X(transferRoute, "Route")                                        \
  X(transferCompression, "Compression")                            \
  X(transferVerified, "Verified")                                  \
  X(transferViaServer, "Via server")                               \
  X(transferRouteDirect, "Direct")                                 \
  X(transferRouteWifi, "Wi-Fi")                                    \
  X(transferRouteRelayed, "Relayed")                               \
  X(transferRouteHeld, "Held on server")                           \
  X(transferNotCompressed, "Not compressed")

// The app shell: its tabs, sidebar, summary row and empty pane.
#define KIVO_SHELL_TEXTS(X)                        \
  X(shellChats, "Chats")                           \
  X(shellTransfers, "Transfers")                   \
  X(shellYou, "You")                               \
  X(shellSearch, "Search")                         \
  X(shellAddPerson, "Add a person")                \
  X(shellNoTransfers, "No transfers")              \
  X(shellNothingMoving, "Nothing moving")          \
  X(shellPickAChat, "Pick a chat to send files.")

// The file bubbles of a conversation and its connection notice.
#define KIVO_BUBBLES_TEXTS(X)                                          \
  X(bubblePause, "Pause")                                              \
  X(bubbleResume, "Resume")                                            \
  X(bubbleSendAgain, "Send again")                                     \
  X(bubbleRetry, "Retry")                                              \
  X(bubbleDownloadNow, "Download now")                                 \
  X(bubbleNoConnection, "No connection. Transfers resume on their own.")

// The composer and the send tray of a conversation.
#define KIVO_COMPOSER_TEXTS(X)                                                                 \
  X(composerAttach, "Attach files")                                                            \
  X(composerSend, "Send")                                                                      \
  X(composerNoteHint, "Add a note")                                                            \
  X(composerAddToAlbum, "Add to album")                                                        \
  X(composerRemoveAlbum, "Remove album")                                                       \
  X(fileNameEmpty, "Give the file a name.")                                                    \
  X(fileNameInvalid, "That name can't be used. Leave out slashes and control characters.")    \
  X(fileNameTooLong, "That name is too long.")

// The conversation: its day pills and the metered send's question and toast.
#define KIVO_CONVERSATION_TEXTS(X)                          \
  X(conversationToday, "Today")                             \
  X(conversationYesterday, "Yesterday")                     \
  X(conversationSendNow, "Send now")                        \
  X(conversationSendsOnWifi, "Sends when you are on Wi-Fi.")

// The set-up screen, the account and recovery status screens, the you screen, the device
// code sheet and the reset confirmation.
#define KIVO_SETUP_TEXTS(X)                                                                            \
  X(setUpTitle, "Pick a username")                                                                     \
  X(setUpSubtitle, "This is how people find this device.")                                             \
  X(setUpHint, "username")                                                                             \
  X(setUpPrefix, "@")                                                                                  \
  X(setUpUsernameLabel, "Username")                                                                    \
  X(setUpUsernameRule, "3–24 characters: a–z, 0–9, dot and underscore.")                                 \
  X(setUpRecoveryRejected, "The administrator did not approve this request.")                          \
  X(setUpRecoveryEnded, "This request ended. You can send a new one.")                                 \
  X(setUpNoScreenLock, "Set a password for your user account to use Kivo.")                            \
  X(setUpKeyFailed, "Kivo couldn't create its key on this computer.")                                  \
  X(setUpServerNotice,                                                                                 \
    "The server operator can see the name, type, size and speed of files you send or receive. File "   \
    "contents are never sent.")                                                                        \
  X(setUpTryAgain, "Try again")                                                                        \
  X(setUpContinue, "Continue")                                                                         \
  X(setUpNoPassword, "No new password: your login password protects your key, which never leaves this device.") \
  X(setUpCancel, "Cancel")                                                                             \
  X(setUpSendRequest, "Send request")                                                                  \
  X(statusWordmark, "Kivo")                                                                            \
  X(accountPendingTitle, "Waiting for approval")                                                       \
  X(accountUpdatesItself, "This screen updates on its own.")                                           \
  X(accountCheckAgain, "Check again")                                                                  \
  X(accountRejectedTitle, "Not approved")                                                              \
  X(accountDisabledTitle, "Account disabled")                                                          \
  X(accountNotApprovedBody, "This account was not approved. Ask the person running this Kivo server.") \
  X(accountResetDevice, "Reset this device")                                                           \
  X(recoveryTitle, "Waiting for approval")                                                             \
  X(recoveryCheckAgain, "Check again")                                                                 \
  X(recoveryCancelRequest, "Cancel request")                                                           \
  X(recoveryCancelTitle, "Cancel the request?")                                                        \
  X(recoveryKeepWaiting, "Keep waiting")                                                               \
  X(youTitle, "You")                                                                                   \
  X(youThisDevice, "This device")                                                                      \
  X(youShowCode, "Show code")                                                                          \
  X(youMyDevices, "My devices")                                                                        \
  X(youOnline, "Online")                                                                               \
  X(youOffline, "Offline")                                                                             \
  X(youSaveDevice, "Save a device")                                                                    \
  X(youTransfers, "Transfers")                                                                         \
  X(youCompress, "Compress when it helps")                                                             \
  X(youSaveFilesTo, "Save files to")                                                                   \
  X(youSaveFolderNextStart, "Used from the next start")                                                \
  X(youResetDevice, "Reset this device")                                                               \
  X(codeOnlyIfYours, "Only say yes if it is a device you own.")                                        \
  X(codeYesMine, "Yes, it's mine")                                                                     \
  X(codeNotMine, "No, it isn't")                                                                       \
  X(codeScanFromPhone, "Scan this code from your phone.")                                              \
  X(codeCopy, "Copy")                                                                                  \
  X(codeShare, "Share")                                                                                \
  X(resetTitle, "Reset this device?")                                                                  \
  X(resetCaption, "Your username, key and contacts are removed from this device. Received files stay.") \
  X(resetConfirm, "Reset")                                                                             \
  X(resetCancel, "Cancel")

// The splash screen and the screen of an engine that did not start.
#define KIVO_ROOT_TEXTS(X)                    \
  X(splashWordmark, "Kivo")                   \
  X(startFailedTitle, "Kivo couldn't start.") \
  X(startTryAgain, "Try again")

// The lock page and the buttons of the owner prompts the app asks for.
#define KIVO_LOCK_TEXTS(X)                                                      \
  X(lockUnlock, "Unlock")                                                       \
  X(lockTryAgain, "Try again")                                                  \
  X(lockLoginPassword, "Kivo asks for this computer's login password.")         \
  X(promptCreateIdentity, "Create identity")                                    \
  X(promptRenewKeys, "Renew keys")

// The guest receive sheet and the approval prompt.
#define KIVO_GUEST_TEXTS(X)                                             \
  X(guestNoNetwork, "Connect to a local network to receive from anyone") \
  X(guestTryAgain, "Try again")                                         \
  X(guestExpiredTitle, "This link has expired")                         \
  X(guestExpiredCaption, "Make a new link to receive again.")           \
  X(guestNewLink, "New link")                                           \
  X(guestCodeLabel, "Code for the receive link")                        \
  X(guestTrustWarning, "Use this only on a network you trust.")         \
  X(guestCopyLink, "Copy link")                                         \
  X(guestLinkCopied, "Link copied")                                     \
  X(guestStop, "Stop")                                                  \
  X(guestUnknownDevice, "Unknown device")                               \
  X(guestAllowTitle, "Allow these files?")                              \
  X(guestSaysItIs, "Says it is")                                        \
  X(guestAddress, "Address")                                            \
  X(guestFiles, "Files")                                                \
  X(guestAllow, "Allow")                                                \
  X(guestDecline, "Decline")                                            \
  X(guestNoSpace, "There is not enough space for these files.")

// The fixed texts: X(method, English text). Screens add theirs here.
#define KIVO_FIXED_TEXTS(X)                  \
  X(back, "Back")                            \
  KIVO_ROOT_TEXTS(X)                         \
  KIVO_LOCK_TEXTS(X)                         \
  KIVO_SETUP_TEXTS(X)                        \
  KIVO_CONVERSATION_TEXTS(X)                 \
  KIVO_TRANSFERS_TEXTS(X)                    \
  KIVO_GUEST_TEXTS(X)                        \
  KIVO_SHELL_TEXTS(X)                        \
  KIVO_BUBBLES_TEXTS(X)                      \
  X(stateSending, "Sending")                 \
  X(stateReceiving, "Receiving")             \
  X(statePaused, "Paused")                   \
  X(stateDelivered, "Delivered")             \
  X(stateSaved, "Saved")                     \
  X(stateExpired, "Expired")                 \
  X(stateFailed, "Failed")                   \
  X(stateCancelled, "Cancelled")             \
  X(stateWaitingForWifi, "Waiting for Wi-Fi") \
  X(errorServer, "The server couldn't do that. Try again later.") \
  X(errorRateLimited, "Too many tries. Wait a little and try again.") \
  X(fileRenamed, "Renamed")                  \
  KIVO_CHATS_TEXTS(X)                        \
  KIVO_PEOPLE_TEXTS(X)                       \
  KIVO_COMPOSER_TEXTS(X)

// The chats list, the albums, the mobile-data prompt and the share target.
#define KIVO_CHATS_TEXTS(X)                                                           \
  X(chatsTitle, "Chats")                                                              \
  X(chatsSearch, "Search")                                                            \
  X(chatsAddPerson, "Add a person")                                                   \
  X(chatsOnline, "Online")                                                            \
  X(chatsOffline, "Offline")                                                          \
  X(chatsNoServer, "No server connection")                                            \
  X(chatsNotVerified, "Not verified")                                                 \
  X(chatsNow, "now")                                                                  \
  X(chatsGuest, "Guest")                                                              \
  X(chatsMyDevices, "My devices")                                                     \
  X(chatsAlbums, "Albums")                                                            \
  X(chatsPeople, "People")                                                            \
  X(chatsNewAlbum, "New album")                                                       \
  X(chatsPinned, "Pinned")                                                            \
  X(chatsEmptyTitle, "No one here yet")                                               \
  X(chatsEmptyBody, "Add someone by username or send them an invite link.")           \
  X(chatsMarkMyDevice, "Mark as my device")                                           \
  X(chatsUnmark, "Unmark")                                                            \
  X(chatsRemove, "Remove")                                                            \
  X(albumPinLimit, "You can pin up to 2 albums")                                      \
  X(albumNotAllowed, "Only the owner can change this album.")                         \
  X(albumInvalidName, "Choose a name for the album.")                                 \
  X(albumGone, "This album is no longer available.")                                  \
  X(albumFromYou, "from you")                                                         \
  X(albumNoFiles, "No files yet")                                                     \
  X(albumNoFilesBody, "Files anyone sends to this album show up here, A to Z.")       \
  X(albumAddFiles, "Add files")                                                       \
  X(albumPin, "Pin")                                                                  \
  X(albumUnpin, "Unpin")                                                              \
  X(albumRename, "Rename")                                                            \
  X(albumDeleteForEveryone, "Delete for everyone")                                    \
  X(albumLeave, "Leave album")                                                        \
  X(albumNameHint, "Album name")                                                      \
  X(albumNoCandidates, "Add a person first to share an album with them.")             \
  X(albumCreate, "Create")                                                            \
  X(albumSave, "Save")                                                                \
  X(albumPickerTitle, "Add to album")                                                 \
  X(mobileDataBody, "This will use your mobile data.")                                \
  X(mobileDataWait, "Wait for Wi-Fi")                                                 \
  X(mobileDataDownload, "Download now")                                               \
  X(shareSendTo, "Send to")

// The add person screen, the invite link, the invite confirmation and the scan screen.
#define KIVO_PEOPLE_TEXTS(X)                                                                     \
  X(peopleTitle, "Add a person")                                                                 \
  X(peopleByUsername, "By username")                                                             \
  X(peopleUsernameHint, "@username")                                                             \
  X(peopleUsernameLabel, "Username")                                                             \
  X(peopleAdd, "Add")                                                                            \
  X(peopleUsernameRule, "3–24 characters: a–z, 0–9, dot and underscore.")                        \
  X(peopleWaitingCaption, "You are connected once they add you too.")                            \
  X(peopleOrInvite, "Or invite with a link")                                                     \
  X(peoplePasteHint, "Paste an invite link")                                                     \
  X(peopleOpen, "Open")                                                                          \
  X(peopleReceiveFromAnyone, "Receive from anyone")                                              \
  X(peopleReceiveFromAnyoneBody, "Let someone without Kivo send you files on this Wi-Fi.")       \
  X(peopleWaiting, "Waiting")                                                                    \
  X(peopleWaitingForThem, "Waiting for them to add you")                                         \
  X(peopleCancel, "Cancel")                                                                      \
  X(peopleCouldNotStart, "Kivo couldn't start.")                                                 \
  X(peopleTryAgain, "Try again")                                                                 \
  X(peopleInviteLink, "Invite link")                                                             \
  X(peopleCopy, "Copy")                                                                          \
  X(peopleShareInviteLink, "Share invite link")                                                  \
  X(peopleCancelLink, "Cancel link")                                                             \
  X(peopleLinkCopied, "Link copied")                                                             \
  X(inviteAlreadyConnected, "You are already connected.")                                        \
  X(inviteWillConnect, "You will be able to send each other files.")                             \
  X(inviteThisIsMyDevice, "This is my device")                                                   \
  X(inviteConnect, "Connect")                                                                    \
  X(inviteNotNow, "Not now")                                                                     \
  X(inviteUsed, "This link was already used.")                                                   \
  X(inviteExpired, "This link has expired. Ask for a new one.")                                  \
  X(inviteOwn, "This is your own link.")                                                         \
  X(inviteDoesNotWork, "This link doesn't work. Ask for a new one.")                             \
  X(scanTitle, "Scan a code")                                                                    \
  X(scanClose, "Close")                                                                          \
  X(scanNotACode, "That isn't a Kivo code.")                                                     \
  X(scanPointCamera, "Point the camera at the code on your other device.")                       \
  X(scanNeedsCamera, "Kivo needs the camera to scan a code. You can allow it in Settings.")      \
  X(scanOpenSettings, "Open Settings")                                                           \
  X(scanNoCamera, "The camera isn't available.")

// The language-neutral face of a table. Apart from the destructor each method is pure virtual, so
// a table that lacks even one text cannot be instantiated: a forgotten text stops the build and
// does not turn into an empty label. A new fixed text needs only an entry in one of the lists
// above. A new message with parameters needs a declaration here, an override in AppLocalizationsEn
// and a definition in the source file.
class AppLocalizations {
 public:
  // Must be virtual: lookupAppLocalizations returns the English table as a unique_ptr to this base
  // class, and deleting it through that pointer would otherwise be undefined behaviour.
  virtual ~AppLocalizations() = default;

  // The canonical name of the table's locale.
  virtual QString localeName() const = 0;

// Turns one list entry into one pure virtual method and drops the text: X(back, "Back") becomes
// "virtual QString back() const = 0;". The interface thus carries no English wording.
#define KIVO_FIXED_TEXT_DECLARE(method, english) virtual QString method() const = 0;
  // Each method name may occur once across all the lists, as a second entry with the same name
  // would declare the same member twice and fail to compile. Equal texts are fine: transferPause
  // and bubblePause both read "Pause" but are separate methods, and changing one leaves the other
  // as it is. The sub-lists may be defined below KIVO_FIXED_TEXTS because macros are expanded
  // here, where they are used.
  KIVO_FIXED_TEXTS(KIVO_FIXED_TEXT_DECLARE)
#undef KIVO_FIXED_TEXT_DECLARE

  // Usernames, without "@".
  virtual QString handle(const QString& username) const = 0;
  // For "ana" the English text is "Connected with @ana", without a full stop.
  virtual QString connectedWith(const QString& username) const = 0;
  // "Send to @ana" for "ana".
  virtual QString composerHint(const QString& username) const = 0;
  // "Drop to send to @ana". The wording is close to composerHint but is built on its own, so the
  // two have to be changed separately.
  virtual QString dropToSend(const QString& username) const = 0;
  // The name lands in the middle of two sentences: "Key changed. Check with @ana before sending."
  virtual QString keyChanged(const QString& username) const = 0;
  // "To @ana", the counterpart of fromUser; both start with a capital, so they suit the start of a
  // label.
  virtual QString toUser(const QString& username) const = 0;
  virtual QString fromUser(const QString& username) const = 0;
  // Lower-case "from @ana", unlike fromUser with its capital. It matches the fixed text
  // albumFileFrom's sibling albumFromYou, "from you", so the two can stand in the same place.
  virtual QString albumFileFrom(const QString& username) const = 0;
  // A question, with the mark straight after the name: "Connect with @ana?"
  virtual QString connectTitle(const QString& username) const = 0;
  // "Is @ana your device?" The texts codeYesMine and codeNotMine are worded as answers to it, so a
  // change to the question has to keep them fitting.
  virtual QString isYourDeviceTitle(const QString& username) const = 0;
  // "Invite code for @ana". Only the name is in the text; the code itself is not passed in.
  virtual QString inviteCodeLabel(const QString& username) const = 0;
  // "Recover @ana", without a question mark; recoverConfirmTitle is the same text with one.
  virtual QString recoverUsername(const QString& username) const = 0;
  // The sentence starts with the name and ends with a full stop: "@ana is taken."
  virtual QString usernameTaken(const QString& username) const = 0;
  // "Recover @ana?", the title form of the question that recoverConfirmBody spells out.
  virtual QString recoverConfirmTitle(const QString& username) const = 0;
  // Uses the name twice: "Ask the administrator to give @ana to this device? Only do this if @ana
  // was yours." A long name therefore lengthens the text twice over.
  virtual QString recoverConfirmBody(const QString& username) const = 0;
  // Several sentences, with the name in the first only. The text tells the user that the request
  // is kept when the app is closed, so it holds only as long as the app does so.
  virtual QString recoveryWaitingBody(const QString& username) const = 0;
  // States the result of cancelling: "The administrator will no longer be asked to give @ana to
  // this device."
  virtual QString recoveryCancelBody(const QString& username) const = 0;
  // Opens with the name, "@ana is registered.", then says who has to approve it and what has to
  // wait until then.
  virtual QString approvalWaitingBody(const QString& username) const = 0;
  // "No one uses the username @ana." The full stop follows the name directly, so it can look like
  // part of a username that may itself contain dots.
  virtual QString noSuchUsername(const QString& username) const = 0;

  // Counts, with plural forms.
  virtual QString recoveryDaysLeft(qint64 days) const = 0;
  // 1 gives "Works once. Expires in 1 day." and 7 gives "Works once. Expires in 7 days." There is
  // no zero form, so 0 reads "0 days".
  virtual QString inviteNote(qint64 days) const = 0;
  // 1 gives "1 file", 0 gives "0 files" and 12 gives "12 files". The result is a complete phrase
  // that fits into bgSending and bgReceiving, and guestDeclined builds on it.
  virtual QString fileCount(qint64 files) const = 0;
  // The plural is a different word, not an added "s": "1 person", "4 people".
  virtual QString albumPeople(qint64 people) const = 0;
  // With 3 and "Laptop" this gives "Declined 3 files from Laptop." The sender goes in as given:
  // unlike the username messages, no "@" is put in front.
  virtual QString guestDeclined(qint64 files, const QString& sender) const = 0;
  // The tail of a shortened list: 1 gives "and 1 more", 5 gives "and 5 more". A count of 0 would
  // read "and 0 more", so it makes sense only when something was left out.
  virtual QString guestAskMore(qint64 count) const = 0;
  // Whole hours: 5 gives "Held · 5 h left", and 0 gives "Held · < 1 h left". The value has to be
  // rounded down for the zero form to be true, since 59 minutes rounded up would show as 1 h.
  virtual QString fileHeld(qint64 hoursLeft) const = 0;

  // The 500 is part of the English text and does not come from the caller, so the count is not
  // checked against it: 12 gives "12/500" and 501 gives "501/500".
  virtual QString noteCounter(qint64 characters) const = 0;
  // "Album: Holiday" for "Holiday". The name is neither shortened nor quoted.
  virtual QString albumChip(const QString& albumName) const = 0;
  // Joins two finished phrases with a middle dot, so "4 people" and "12 files" give "4 people · 12
  // files". The dot is written even if one side is empty, so both should have text.
  virtual QString albumSubtitle(const QString& first, const QString& second) const = 0;
  // "This device · Laptop". With an empty name the dot and the space after it would still be
  // there.
  virtual QString thisDeviceNamed(const QString& deviceName) const = 0;
  // "Remove report.pdf" for "report.pdf". The text names the file, which tells apart the same
  // action on several files.
  virtual QString removeFile(const QString& fileName) const = 0;
  // "Rename report.pdf", built in the same way as removeFile.
  virtual QString renameFile(const QString& fileName) const = 0;
  // For ".pdf" it reads "Extension .pdf, cannot be changed". It goes together with fileNameField,
  // which says that the new name leaves the extension out.
  virtual QString fileExtensionFixed(const QString& extension) const = 0;
  // For "report.pdf" it reads "New name for report.pdf, without the extension". The argument is
  // inserted whole; the message does not cut the extension off itself.
  virtual QString fileNameField(const QString& fileName) const = 0;

  // Sizes and durations, already formatted.
  virtual QString mobileDataTitle(const QString& size) const = 0;
  // The download counterpart of mobileDataTitle: "Download 12 MB on mobile data?" for "12 MB".
  virtual QString mobileDataReceiveTitle(const QString& size) const = 0;
  // Takes whole percents and not a fraction: 40 gives "40%", while a share of 0.4 has to be scaled
  // first. Values outside 0 to 100 are printed as they are.
  virtual QString percent(qint64 wholePercent) const = 0;
  // Adds "/s" to a size that already has its unit, so "1.5 MB" gives "1.5 MB/s". A bare number
  // would give "1.5/s".
  virtual QString speed(const QString& size) const = 0;
  // Builds the rate in the same way as speed and adds a word: "1.5 MB/s average". Pass the size,
  // not the result of speed, or the "/s" would appear twice.
  virtual QString averageSpeed(const QString& size) const = 0;
  // "3 active". An adjective follows the number, so one form fits all counts and 1 gives "1
  // active".
  virtual QString transfersActive(qint64 count) const = 0;
  // "2 waiting", with no plural form for the same reason as transfersActive.
  virtual QString transfersWaiting(qint64 count) const = 0;
  // Takes the phrase from fileCount and not the number, so the plural is settled before this call:
  // "3 files" gives "Sending 3 files".
  virtual QString bgSending(const QString& fileCountText) const = 0;
  // "Receiving 1 file" for "1 file"; like bgSending it expects a finished count phrase.
  virtual QString bgReceiving(const QString& fileCountText) const = 0;
  // Takes a finished duration: durationMinutes(3) gives "3 min", and this turns it into "3 min
  // left".
  virtual QString timeLeft(const QString& duration) const = 0;
  // Prints one unit and converts nothing: 45 gives "45 s" and 90 gives "90 s". The caller chooses
  // between seconds, minutes and hours.
  virtual QString durationSeconds(qint64 seconds) const = 0;
  // Minutes as a count of their own, not seconds to be divided: 5 gives "5 min".
  virtual QString durationMinutes(qint64 minutes) const = 0;
  // 2 gives "2 h". The abbreviation is the same for one and for many, so no plural is needed.
  virtual QString durationHours(qint64 hours) const = 0;
  // The number as formatted text ("1.5").
  virtual QString sizeBytes(const QString& number) const = 0;
  // Only adds the unit: "1.5" gives "1.5 KB". Dividing down from bytes and picking the unit has to
  // happen before the call, and a raw byte count passed here would be labelled as kilobytes.
  virtual QString sizeKilobytes(const QString& number) const = 0;
  // "12" gives "12 MB". The number is text so that its decimals and separator stay as the
  // formatter wrote them.
  virtual QString sizeMegabytes(const QString& number) const = 0;
  // The largest unit in the table, so bigger sizes have to be expressed in it too: "2048" gives
  // "2048 GB".
  virtual QString sizeGigabytes(const QString& number) const = 0;
  // Both sides are finished sizes with their units: "3 MB" and "10 MB" give "3 MB of 10 MB".
  virtual QString fileProgress(const QString& done, const QString& total) const = 0;
  // Counts where fileProgress takes sizes: 2 and 8 give "2 of 8 parts". The order matters, done
  // first and total second, and the compiler cannot catch a swap because both are qint64.
  virtual QString partsProgress(qint64 done, qint64 total) const = 0;
  // Wraps a finished progress phrase such as the one from fileProgress: "3 MB of 10 MB" gives
  // "Downloaded 3 MB of 10 MB".
  virtual QString downloadedProgress(const QString& progress) const = 0;
  // The sending side of downloadedProgress: "2 of 8 parts" gives "Uploaded 2 of 8 parts".
  virtual QString uploadedProgress(const QString& progress) const = 0;
  // Takes the share that was saved, not the share that is left: a file cut from 100 MB to 65 MB is
  // 35, which gives "35% smaller".
  virtual QString compressionSmaller(qint64 wholePercent) const = 0;
  // "Saved to Downloads" for "Downloads". The place is shown as given, be it a folder name or a
  // full path.
  virtual QString savedTo(const QString& place) const = 0;
  // The date arrives as finished text and ends the sentence: "Deleted from the server if not
  // received by 3 May". The table does no date formatting.
  virtual QString heldDeleteBy(const QString& date) const = 0;
};

// The one table there is. It is final, and its methods are marked override, so a signature that
// drifts from the interface fails to compile instead of quietly adding a new method. Fixed texts
// are generated inline here, while messages with parameters are only declared and have their
// bodies in the source file. It has no fields, so creating one per lookup costs little.
class AppLocalizationsEn final : public AppLocalizations {
 public:
  // The bare language, even when the table was looked up for "en_GB": the requested region is not
  // stored.
  QString localeName() const override { return QStringLiteral("en"); }

// QStringLiteral builds the string data at compile time, so the second part of an entry has to be
// a string literal and cannot be a variable or a call. Adjacent literals are joined first, which
// is how setUpServerNotice can span two lines. Commas inside the quotes do not split the macro's
// arguments.
#define KIVO_FIXED_TEXT_OVERRIDE(method, english) \
  QString method() const override { return QStringLiteral(english); }
  // The same lists as in AppLocalizations, so interface and table cannot get out of step. The
  // entry for back becomes a method that returns "Back".
  KIVO_FIXED_TEXTS(KIVO_FIXED_TEXT_OVERRIDE)
#undef KIVO_FIXED_TEXT_OVERRIDE

  QString connectedWith(const QString& username) const override;
  QString composerHint(const QString& username) const override;
  QString dropToSend(const QString& username) const override;
  QString keyChanged(const QString& username) const override;
  QString handle(const QString& username) const override;
  QString toUser(const QString& username) const override;
  QString fromUser(const QString& username) const override;
  QString albumFileFrom(const QString& username) const override;
  QString connectTitle(const QString& username) const override;
  QString isYourDeviceTitle(const QString& username) const override;
  QString inviteCodeLabel(const QString& username) const override;
  QString recoverUsername(const QString& username) const override;
  QString usernameTaken(const QString& username) const override;
  QString recoverConfirmTitle(const QString& username) const override;
  QString recoverConfirmBody(const QString& username) const override;
  QString recoveryWaitingBody(const QString& username) const override;
  QString recoveryCancelBody(const QString& username) const override;
  QString approvalWaitingBody(const QString& username) const override;
  QString noSuchUsername(const QString& username) const override;

  QString recoveryDaysLeft(qint64 days) const override;
  QString inviteNote(qint64 days) const override;
  QString fileCount(qint64 files) const override;
  QString albumPeople(qint64 people) const override;
  // Calls this table's own fileCount, so the count is worded the same way in both messages.
  QString guestDeclined(qint64 files, const QString& sender) const override;
  QString guestAskMore(qint64 count) const override;
  QString fileHeld(qint64 hoursLeft) const override;

  QString noteCounter(qint64 characters) const override;
  QString albumChip(const QString& albumName) const override;
  QString albumSubtitle(const QString& first, const QString& second) const override;
  QString thisDeviceNamed(const QString& deviceName) const override;
  QString removeFile(const QString& fileName) const override;
  QString renameFile(const QString& fileName) const override;
  QString fileExtensionFixed(const QString& extension) const override;
  QString fileNameField(const QString& fileName) const override;

  QString mobileDataTitle(const QString& size) const override;
  QString mobileDataReceiveTitle(const QString& size) const override;
  QString percent(qint64 wholePercent) const override;
  QString speed(const QString& size) const override;
  QString averageSpeed(const QString& size) const override;
  QString transfersActive(qint64 count) const override;
  QString transfersWaiting(qint64 count) const override;
  QString bgSending(const QString& fileCountText) const override;
  QString bgReceiving(const QString& fileCountText) const override;
  QString timeLeft(const QString& duration) const override;
  QString durationSeconds(qint64 seconds) const override;
  QString durationMinutes(qint64 minutes) const override;
  QString durationHours(qint64 hours) const override;
  QString sizeBytes(const QString& number) const override;
  QString sizeKilobytes(const QString& number) const override;
  QString sizeMegabytes(const QString& number) const override;
  QString sizeGigabytes(const QString& number) const override;
  QString fileProgress(const QString& done, const QString& total) const override;
  QString partsProgress(qint64 done, qint64 total) const override;
  QString downloadedProgress(const QString& progress) const override;
  QString uploadedProgress(const QString& progress) const override;
  QString compressionSmaller(qint64 wholePercent) const override;
  QString savedTo(const QString& place) const override;
  QString heldDeleteBy(const QString& date) const override;
};

// A locale this build has no table for.
class UnsupportedLocale : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The language code of a locale name ("en", "en_GB", "en-US"), lower-cased, with a
// deprecated code replaced by its successor ("iw" -> "he", "in" -> "id", "ji" -> "yi",
// "jw" -> "jv", "mo" -> "ro").
QString localeLanguage(QStringView locale);
// The locale name with its language replaced as above and its parts joined by "_".
QString canonicalLocale(QStringView locale);

// A new table for the locale. Throws UnsupportedLocale, naming the canonical locale in
// quotation marks, unless its language is "en".
std::unique_ptr<AppLocalizations> lookupAppLocalizations(QStringView locale);

// The loader the app's root installs with its supported locales, ["en"]. Stateless: the
// table is loaded once, at once, and never reloaded.
struct AppLocalizationsDelegate {
  // The code "en" is written out here, in isSupported and in lookupAppLocalizations. A further
  // language has to be added in all three, or the list, the check and the lookup will disagree.
  static QStringList supportedLocales();
  // Looks at the language alone, so "en_GB" and "EN-us" pass, while "de", "iw" and an empty name
  // do not. It is the same test as in lookupAppLocalizations, so a locale that passes here does
  // not make load throw UnsupportedLocale.
  static bool isSupported(QStringView locale) { return localeLanguage(locale) == QStringLiteral("en"); }
  // Does not check first: an unsupported locale comes out as the UnsupportedLocale exception, so
  // call isSupported before it or be ready to catch. The caller owns the new table.
  static std::unique_ptr<AppLocalizations> load(QStringView locale) { return lookupAppLocalizations(locale); }
  // The other delegate is ignored because the struct has no fields in which two of them could
  // differ.
  static bool shouldReload(const AppLocalizationsDelegate&) { return false; }
};

}  // namespace kivo::ui
