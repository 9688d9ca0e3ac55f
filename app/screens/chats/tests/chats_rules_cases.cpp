// The chats list's rules without a window: the query, the sections and their order, the
// dividers, the row lines and times; the album rules; the mobile-data question; the share
// target's pick; and the list model's row signals over a scripted engine.
#include <QSignalSpy>
#include <QTest>

#include "app/boot/engine_scope.hpp"
#include "app/screens/chats/album_models.hpp"
#include "app/screens/chats/album_rules.hpp"
#include "app/screens/chats/chat_list_model.hpp"
#include "app/screens/chats/chat_rows.hpp"
#include "app/screens/chats/contact_menu.hpp"
#include "app/screens/chats/mobile_data_prompt.hpp"
#include "app/screens/chats/share_target.hpp"
#include "testing/qt/fake_engine.hpp"

using namespace kivo::ui;
using namespace kivo::ui::chats;

namespace {

// The rules take their strings from this English table, so the sentences in the cases are compared
// literally.
const AppLocalizationsEn table;
// Tuesday 29 December 2026, 15:30 UTC stands in for the current time. The weekday and date texts
// in rowTimes_data hold for this day alone, so moving it means working those rows out again.
const QDateTime kNow(QDate(2026, 12, 29), QTime(15, 30), Qt::UTC);

// The age counts backwards from kNow, so a larger number is an older contact. The default of 600
// minutes is 05:30 on the same day.
Contact person(const QString& name, qint64 sinceMinutesAgo = 600, bool online = false) {
  return Contact{name, online, false, ContactStatus::connected, kNow.addSecs(-60 * sinceMinutesAgo)};
}
// The third field is what sets a device apart from a person here. Its time is 6000 minutes, or 100
// hours, before kNow, older than the times the cases give to people.
Contact device(const QString& name, bool online = false) {
  return Contact{name, online, true, ContactStatus::connected, kNow.addSecs(-60 * 6000)};
}
Contact withStatus(Contact c, ContactStatus s) {
  c.status = s;
  return c;
}

// Builds an incoming transfer whose files share its phase and hold 1000 bytes each, so two files
// give a total of 2000 and an empty list gives 0. It was created five seconds before its last
// update. No progress is set, so cases that expect a percentage fill in bytesDone themselves.
Transfer transfer(const QString& id, const QString& peer, qint64 updatedMinutesAgo,
                  TransferPhase phase = TransferPhase::saved, QStringList files = {QStringLiteral("a.txt")}) {
  Transfer t;
  t.id = id;
  t.peer = peer;
  t.direction = TransferDirection::incoming;
  t.status.phase = phase;
  for (int i = 0; i < files.size(); ++i) t.files.append(TransferFile{quint32(i), files[i], 1000, phase});
  t.bytesTotal = 1000 * files.size();
  t.created = kNow.addSecs(-60 * updatedMinutesAgo - 5);
  t.updated = kNow.addSecs(-60 * updatedMinutesAgo);
  return t;
}

// The owner is "me", and an empty member list is replaced by "me" alone. A case that needs another
// owner changes the field afterwards.
Album album(const QString& id, const QString& name, bool pinned = false, QStringList members = {}) {
  Album a;
  a.id = id;
  a.name = name;
  a.owner = QStringLiteral("me");
  a.members = members.isEmpty() ? QStringList{QStringLiteral("me")} : members;
  a.pinned = pinned;
  return a;
}

// Fills in the lists and the fixed time only. Query, selection, compact form, pick mode and guest
// transfers keep their defaults until a case sets them.
ChatListInput input(QList<Contact> contacts, QList<Album> albums = {}, QList<Transfer> transfers = {}) {
  ChatListInput in;
  in.contacts.contacts = std::move(contacts);
  in.albums = std::move(albums);
  in.transfers = TransferList(transfers);
  in.now = kNow;
  return in;
}

// "label:" for a section (tight marked "!"), the key for a row, "|" after a divided row.
QStringList shape(const QList<ChatListEntry>& rows) {
  QStringList out;
  for (const auto& r : rows) {
    if (r.kind == ChatRowKind::section) {
      out.append(r.title + QStringLiteral(":") + (r.tight ? QStringLiteral("!") : QString()));
    } else {
      out.append(r.key + (r.divider ? QStringLiteral("|") : QString()));
    }
  }
  return out;
}

// Leaves out section rows, titles and dividers, so that cases about filtering or order don't
// depend on the headings.
QStringList keysOf(const QList<ChatListEntry>& rows) {
  QStringList out;
  for (const auto& r : rows) {
    if (r.kind != ChatRowKind::section) out.append(r.key);
  }
  return out;
}

QStringList cs(std::initializer_list<const char*> v) {
  QStringList out;
  for (const char* s : v) out.append(QString::fromUtf8(s));
  return out;
}

// Starts from the fake engine's snapshot and registers the user as "me", the same name album()
// uses as owner. Events pushed later in the cases carry on from seq: a snapshot numbered 1 is
// followed by event 2.
EngineSnapshot snapshot(qint64 seq, QList<Contact> contacts, QList<Transfer> transfers = {}, QList<Album> albums = {}) {
  auto s = fakes::snapshotOf(seq, transfers);
  s.state.identity.kind = IdentityKind::registered;
  s.state.identity.username = QStringLiteral("me");
  s.state.contacts.contacts = std::move(contacts);
  s.state.albums = std::move(albums);
  return s;
}

}  // namespace

// Qt Test runs each private slot as a case. A slot whose name ends in _data runs first and fills a
// table, and the slot of the same name without the ending then runs once per row. QFETCH looks
// columns up by name and type, so both must match what addColumn declared.
class ChatsRules : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theQueryMatchesAsTyped_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("keys");
    // The people come newest first (1, 2 and 3 minutes old) and the guest comes last. Only the
    // empty query keeps newAlbum.
    const auto guestAndAll = cs({"newAlbum", "contact:ana", "contact:banana", "contact:bob", "guest"});
    QTest::newRow("empty") << QString() << guestAndAll;
    // The query is trimmed, loses one leading @ and ignores case, which leaves "ana". It matches
    // anywhere in a name, so banana is found too.
    QTest::newRow("spaces, @ and capitals") << QStringLiteral("  @AnA ") << cs({"contact:ana", "contact:banana"});
    // Only one @ is dropped. The remaining "@ana" is part of no name, so nothing is listed.
    QTest::newRow("two @") << QStringLiteral("@@ana") << QStringList{};
    // The guest row is found by the start of the word "guest". One letter more, as in "guests", no
    // longer matches and the row goes.
    QTest::newRow("gu keeps the guest") << QStringLiteral("gu") << cs({"guest"});
    QTest::newRow("guest keeps the guest") << QStringLiteral("Guest") << cs({"guest"});
    QTest::newRow("guests drops it") << QStringLiteral("guests") << QStringList{};
  }
  void theQueryMatchesAsTyped() {
    QFETCH(QString, query);
    QFETCH(QStringList, keys);
    // The contacts go in oldest first, the reverse of the expected order, so a list that merely
    // kept its input order would fail.
    auto in = input({person(QStringLiteral("bob"), 3), person(QStringLiteral("banana"), 2), person(QStringLiteral("ana"), 1)});
    Transfer g = transfer(QStringLiteral("g1"), QString(), 900);
    // transfer() always fills the peer, even if only with an empty name. A guest's transfer has no
    // peer at all, hence the reset.
    g.peer.reset();
    g.fromGuest = g.live = true;
    in.guestTransfers = {g};
    in.query = query;
    QCOMPARE(keysOf(buildChatList(table, in)), keys);
  }

  void sectionsHoldTheirRows_data() {
    QTest::addColumn<QList<Contact>>("contacts");
    QTest::addColumn<QList<Album>>("albums");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("shape");
    const Album pinned = album(QStringLiteral("P"), QStringLiteral("Trip"), true);
    const Album loose = album(QStringLiteral("L"), QStringLiteral("Loose"));
    // A pinned album leaves Albums and follows the devices under My devices, so laptop is no
    // longer the last row there and gets a divider. Only the first section of a list is tight,
    // whichever section that is.
    QTest::newRow("device then pinned album")
        << QList<Contact>{device(QStringLiteral("laptop")), person(QStringLiteral("ana"))} << QList<Album>{pinned}
        << QString()
        << cs({"My devices:!", "contact:laptop|", "album:P", "Albums:", "newAlbum", "People:", "contact:ana"});
    // With no person and no unpinned album, the Albums section is left out altogether, heading
    // included.
    QTest::newRow("a pinned album alone")
        << QList<Contact>{} << QList<Album>{pinned} << QString() << cs({"My devices:!", "album:P"});
    // The device doesn't count as a person, so newAlbum is missing although a contact exists.
    QTest::newRow("albums without a person have no New album")
        << QList<Contact>{device(QStringLiteral("laptop"))} << QList<Album>{loose} << QString()
        << cs({"My devices:!", "contact:laptop", "Albums:", "album:L"});
    QTest::newRow("a person and no album: only New album")
        << QList<Contact>{person(QStringLiteral("ana"))} << QList<Album>{} << QString()
        << cs({"Albums:!", "newAlbum", "People:", "contact:ana"});
    // "loo" is found in both Loose and Loot but not in ana, so People disappears along with
    // newAlbum. The last matching album then ends its section and has no divider.
    QTest::newRow("a query hides New album even when albums match")
        << QList<Contact>{person(QStringLiteral("ana"))} << QList<Album>{loose, album(QStringLiteral("M"), QStringLiteral("Loot"))}
        << QStringLiteral("loo") << cs({"Albums:!", "album:L|", "album:M"});
    QTest::newRow("dividers: last unpinned album before New album, last of each section none")
        << QList<Contact>{person(QStringLiteral("ana"), 1), person(QStringLiteral("bob"), 2)} << QList<Album>{loose}
        << QString() << cs({"Albums:!", "album:L|", "newAlbum", "People:", "contact:ana|", "contact:bob"});
  }
  void sectionsHoldTheirRows() {
    QFETCH(QList<Contact>, contacts);
    QFETCH(QList<Album>, albums);
    QFETCH(QString, query);
    QFETCH(QStringList, shape);
    auto in = input(contacts, albums);
    in.query = query;
    // The fetched column is a local variable named shape, which hides the helper of that name. The
    // leading :: reaches the function.
    QCOMPARE(::shape(buildChatList(table, in)), shape);
  }

  void theGuestRowFollowsThePeopleAndIsNeverDivided() {
    auto in = input({person(QStringLiteral("ana"))});
    // Without files the guest line has nothing to add after "Not verified", which is the whole
    // text checked below.
    Transfer g = transfer(QStringLiteral("g1"), QString(), 900, TransferPhase::saved, {});
    g.peer.reset();
    in.guestTransfers = {g};
    const auto full = buildChatList(table, in);
    // The guest row sits inside People, so ana is no longer the last row there and gets a divider.
    // The guest row itself has none.
    QCOMPARE(shape(full), cs({"Albums:!", "newAlbum", "People:", "contact:ana|", "guest"}));
    QCOMPARE(full.last().line.text, QStringLiteral("Not verified"));
    QCOMPARE(full.last().line.tone, KivoTone::Muted);
    // The compact form drops the dividers and shows the selection. The same input is built again,
    // so only these two settings account for the difference.
    in.compact = true;
    // A guest has no name to select by, so kGuestPeer takes the place of one.
    in.selectedPeer = kGuestPeer;
    const auto compact = buildChatList(table, in);
    QCOMPARE(shape(compact), cs({"Albums:!", "newAlbum", "People:", "contact:ana", "guest"}));
    QVERIFY(compact.last().selected);
  }

  void peopleSortByActivity() {
    // bob was added a minute ago with no transfers; ana's transfer is newer than that.
    auto in = input({person(QStringLiteral("ana"), 600), person(QStringLiteral("bob"), 1),
                     person(QStringLiteral("cat"), 30), person(QStringLiteral("dan"), 30)},
                    {},
                    {transfer(QStringLiteral("t1"), QStringLiteral("ana"), 0),
                     // An album-only transfer is never a person's last.
                     [] {
                       // If this transfer counted, cat would be as recent as ana, would read
                       // "Sending" and would show a time.
                       auto t = transfer(QStringLiteral("t2"), QStringLiteral("cat"), 0, TransferPhase::sending);
                       t.albumOnly = true;
                       return t;
                     }()});
    const auto rows = buildChatList(table, in);
    // ana's contact is ten hours old, but her transfer at minute 0 puts her ahead of bob, whose
    // contact is one minute old. A person's place thus follows the newer of the two times. cat and
    // dan tie at 30 minutes.
    QCOMPARE(keysOf(rows), cs({"newAlbum", "contact:ana", "contact:bob", "contact:cat", "contact:dan"}));
    for (const auto& r : rows) {
      if (r.key == QLatin1String("contact:cat")) {
        // With no transfer of her own, cat falls back to her presence. The time column belongs to
        // a last transfer, so it stays empty rather than showing when the contact was added.
        QCOMPARE(r.line.text, QStringLiteral("Offline"));
        QVERIFY(!r.time);
      }
    }
  }

  void pickModeListsConnectedContactsOnly() {
    auto in = input({person(QStringLiteral("ana")), withStatus(person(QStringLiteral("kc")), ContactStatus::keyChanged),
                     withStatus(person(QStringLiteral("gone")), ContactStatus::removed), device(QStringLiteral("laptop"))},
                    {album(QStringLiteral("P"), QStringLiteral("Trip"), true), album(QStringLiteral("L"), QStringLiteral("Loose"))});
    Transfer g = transfer(QStringLiteral("g1"), QString(), 900);
    g.peer.reset();
    in.guestTransfers = {g};
    in.pickMode = true;
    // Albums go even when pinned, and so do newAlbum, the guest and the contacts whose status
    // isn't connected. laptop is now the last row of its section and loses the divider it would
    // have had before the pinned album.
    QCOMPARE(shape(buildChatList(table, in)), cs({"My devices:!", "contact:laptop", "People:", "contact:ana"}));
  }

  void selectionShowsInTheCompactFormOnly() {
    auto in = input({person(QStringLiteral("ana"))}, {album(QStringLiteral("L"), QStringLiteral("Loose"))});
    // A peer and an album are selected at once, so one build checks both kinds of row.
    in.selectedPeer = QStringLiteral("ana");
    in.selectedAlbum = QStringLiteral("L");
    for (bool compact : {false, true}) {
      in.compact = compact;
      for (const auto& r : buildChatList(table, in)) {
        // In the wide form the selection is still in the input, but no row reports it. Section and
        // newAlbum rows are left out because nothing selects them.
        if (r.kind == ChatRowKind::person || r.kind == ChatRowKind::album) QCOMPARE(r.selected, compact);
        if (compact) QVERIFY(!r.divider);
      }
    }
  }

  void albumRowsCountPeopleAndFiles() {
    auto in = input({person(QStringLiteral("ana"))},
                    {album(QStringLiteral("P"), QStringLiteral("Trip"), true,
                           {QStringLiteral("me"), QStringLiteral("ana")}),
                     album(QStringLiteral("L"), QStringLiteral("Solo"))});
    // The list doesn't count files itself. It asks this callback by album id, which answers 3 for
    // P and 0 for L.
    in.albumFileCount = [](const QString& id) { return id == QLatin1String("P") ? 3 : 0; };
    const auto rows = buildChatList(table, in);
    // Row 0 is the My devices heading, 1 the pinned album, 2 the Albums heading and 3 the loose
    // album. Adding a device to the input would shift these indexes.
    QCOMPARE(rows[1].line.text, QStringLiteral("2 people · 3 files"));
    // A pinned album shows "Pinned" where other rows show a time. The loose album has neither.
    QCOMPARE(rows[1].time, std::optional(QStringLiteral("Pinned")));
    QCOMPARE(rows[3].line.text, QStringLiteral("1 person · 0 files"));
    QVERIFY(!rows[3].time);
  }

  void chatLines_data() {
    QTest::addColumn<Contact>("contact");
    QTest::addColumn<std::optional<Transfer>>("last");
    QTest::addColumn<QString>("text");
    QTest::addColumn<KivoTone>("tone");
    QTest::addColumn<int>("presence");  // -1 none
    // The range marks the part of the text that names the state. A start of -1 means the line has
    // no such part.
    QTest::addColumn<int>("rangeStart");
    QTest::addColumn<int>("rangeLength");
    QTest::addColumn<bool>("serverOffline");
    auto sending = transfer(QStringLiteral("t"), QStringLiteral("ana"), 1, TransferPhase::sending);
    sending.bytesDone = 500;
    // 500 of 1000 bytes give 50%. The range starts at 8, after "a.txt · ", and its length of 7
    // covers "Sending" but not the percentage.
    QTest::newRow("sending 50%") << person(QStringLiteral("ana")) << std::optional(sending)
                                 << QStringLiteral("a.txt · Sending · 50%") << KivoTone::Motion << -1 << 8 << 7 << false;
    auto held = transfer(QStringLiteral("t"), QStringLiteral("ana"), 1, TransferPhase::held,
                         {QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    // Two files are counted instead of named, so the range starts at 10, after "2 files · ".
    // Unlike a percentage, the time left belongs to the range: "Held · < 1 h left" is 17
    // characters.
    QTest::newRow("held without hours") << person(QStringLiteral("ana")) << std::optional(held)
                                        << QStringLiteral("2 files · Held · < 1 h left") << KivoTone::Waiting << -1 << 10
                                        << 17 << false;
    auto paused = transfer(QStringLiteral("t"), QStringLiteral("ana"), 1, TransferPhase::paused);
    paused.bytesDone = 999;
    // 999 of 1000 bytes is 99.9%, shown as 99%. Rounding down keeps an unfinished transfer from
    // reading 100%.
    QTest::newRow("paused floors") << person(QStringLiteral("ana")) << std::optional(paused)
                                   << QStringLiteral("a.txt · Paused · 99%") << KivoTone::Waiting << -1 << 8 << 6 << false;
    auto empty = transfer(QStringLiteral("t"), QStringLiteral("ana"), 1, TransferPhase::receiving);
    empty.bytesTotal = 0;
    // A total of 0 bytes gives no share to work out, so the percentage is left out together with
    // its separator.
    QTest::newRow("no percent of nothing") << person(QStringLiteral("ana")) << std::optional(empty)
                                           << QStringLiteral("a.txt · Receiving") << KivoTone::Motion << -1 << 8 << 9 << false;
    const auto saved = transfer(QStringLiteral("t"), QStringLiteral("laptop"), 1);
    // Once a transfer's text takes the line, the presence word is gone. A dot remains only for a
    // device that is online; the next two rows show it missing for an offline device and for an
    // online person.
    QTest::newRow("online device keeps its dot") << device(QStringLiteral("laptop"), true) << std::optional(saved)
                                                 << QStringLiteral("a.txt · Saved") << KivoTone::Muted
                                                 << int(Presence::online) << 8 << 5 << false;
    QTest::newRow("offline device has none") << device(QStringLiteral("laptop"), false) << std::optional(saved)
                                             << QStringLiteral("a.txt · Saved") << KivoTone::Muted << -1 << 8 << 5 << false;
    QTest::newRow("online person has none") << person(QStringLiteral("ana"), 1, true) << std::optional(saved)
                                            << QStringLiteral("a.txt · Saved") << KivoTone::Muted << -1 << 8 << 5 << false;
    // The transfer here is still sending, yet the key warning replaces its text, tone and range.
    QTest::newRow("key changed beats a transfer")
        << withStatus(person(QStringLiteral("ana")), ContactStatus::keyChanged) << std::optional(sending)
        << QStringLiteral("Key changed. Check with @ana before sending.") << KivoTone::Failed << -1 << -1 << 0 << false;
    QTest::newRow("online") << person(QStringLiteral("ana"), 1, true) << std::optional<Transfer>()
                            << QStringLiteral("Online") << KivoTone::Muted << int(Presence::online) << -1 << 0 << false;
    // A transfer with an empty file list is treated as if there were none: the failed phase
    // doesn't show, and the line falls back to the presence.
    QTest::newRow("a transfer without files") << person(QStringLiteral("ana"))
                                              << std::optional(transfer(QStringLiteral("t"), QStringLiteral("ana"), 1,
                                                                        TransferPhase::failed, {}))
                                              << QStringLiteral("Offline") << KivoTone::Muted << int(Presence::offline)
                                              << -1 << 0 << false;
    // While the server link is down nobody's presence is known.
    QTest::newRow("server offline, online person") << person(QStringLiteral("ana"), 1, true) << std::optional<Transfer>()
                                                   << QStringLiteral("No server connection") << KivoTone::Muted
                                                   << int(Presence::offline) << -1 << 0 << true;
    QTest::newRow("server offline, offline person") << person(QStringLiteral("ana")) << std::optional<Transfer>()
                                                    << QStringLiteral("No server connection") << KivoTone::Muted
                                                    << int(Presence::offline) << -1 << 0 << true;
    // The transfer's text stays because it doesn't depend on the link. Only the presence goes,
    // although the contact itself still says online.
    QTest::newRow("server offline, device loses its dot") << device(QStringLiteral("laptop"), true) << std::optional(saved)
                                                          << QStringLiteral("a.txt · Saved") << KivoTone::Muted << -1 << 8
                                                          << 5 << true;
  }
  void chatLines() {
    QFETCH(Contact, contact);
    QFETCH(std::optional<Transfer>, last);
    QFETCH(QString, text);
    QFETCH(KivoTone, tone);
    QFETCH(int, presence);
    QFETCH(int, rangeStart);
    QFETCH(int, rangeLength);
    QFETCH(bool, serverOffline);
    // chatLine takes a pointer, with null for a person who has no transfer.
    const auto line = chatLine(table, contact, last ? &*last : nullptr, serverOffline);
    QCOMPARE(line.text, text);
    QCOMPARE(line.tone, tone);
    // A missing presence is turned into -1 so that one int column can hold both cases.
    QCOMPARE(line.presence ? int(*line.presence) : -1, presence);
    QCOMPARE(line.rangeStart, rangeStart);
    // The length means something only when there is a range. The 0 in rows that start at -1 is a
    // filler and isn't compared.
    if (rangeStart >= 0) QCOMPARE(line.rangeLength, rangeLength);
  }

  void theGuestLineNamesItsState() {
    auto g = transfer(QStringLiteral("g"), QString(), 1, TransferPhase::receiving);
    g.bytesDone = 250;
    const auto line = guestChatLine(table, g);
    QCOMPARE(line.text, QStringLiteral("Not verified · a.txt · Receiving · 25%"));
    // Cutting the range out of the text checks start and length together. Here it begins at 23,
    // after "Not verified · a.txt · ", and stops before the 25%.
    QCOMPARE(line.text.mid(line.rangeStart, line.rangeLength), QStringLiteral("Receiving"));
    QVERIFY(!line.presence);
  }

  void rowTimes_data() {
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");
    const QDateTime midnight(kNow.date(), QTime(0, 0), Qt::UTC);
    // Anything less than 60 seconds old reads "now". At exactly 60 seconds the clock time takes
    // over, as the 15:29 row shows.
    QTest::newRow("59 s") << kNow.addSecs(-59) << QStringLiteral("now");
    // A time ahead of kNow also reads "now", so a sender's clock that runs fast doesn't put a
    // future hour on the row.
    QTest::newRow("future") << kNow.addSecs(3600) << QStringLiteral("now");
    QTest::newRow("60 s") << kNow.addSecs(-60) << QStringLiteral("15:29");
    QTest::newRow("today's midnight") << midnight << QStringLiteral("00:00");
    // The change from clock time to weekday follows the calendar day, not a span of 24 hours. This
    // moment is only about fifteen and a half hours old but belongs to Monday.
    QTest::newRow("a second before midnight") << midnight.addSecs(-1) << QStringLiteral("Mon");
    QTest::newRow("5 days before midnight") << midnight.addDays(-5) << QStringLiteral("Thu");
    // Six days are 518400 seconds. One second less is 23 December at 00:00:01, still a weekday
    // name, while the full six days give the date. The limit is counted from today's midnight and
    // not from kNow, and it keeps a weekday from being mistaken for today's.
    QTest::newRow("just under 6 days") << midnight.addSecs(-518399) << QStringLiteral("Wed");
    QTest::newRow("exactly 6 days") << midnight.addSecs(-518400) << QStringLiteral("Dec 23");
  }
  void rowTimes() {
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    QCOMPARE(rowTime(table, time, kNow), text);
  }

  void albumErrorsToastTheirFixedTextOrTheCoresMessage_data() {
    QTest::addColumn<EngineErrorCode>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("pin limit") << EngineErrorCode::albumPinLimit << QStringLiteral("You can pin up to 2 albums");
    QTest::newRow("not allowed") << EngineErrorCode::albumNotAllowed
                                 << QStringLiteral("Only the owner can change this album.");
    QTest::newRow("invalid name") << EngineErrorCode::invalidAlbumName << QStringLiteral("Choose a name for the album.");
    QTest::newRow("unknown") << EngineErrorCode::unknownAlbum << QStringLiteral("This album is no longer available.");
    // The two leading spaces show that the engine's message is passed on as it is, without
    // trimming.
    QTest::newRow("other: unchanged") << EngineErrorCode::serverUnreachable << QStringLiteral("  server down");
  }
  void albumErrorsToastTheirFixedTextOrTheCoresMessage() {
    QFETCH(EngineErrorCode, code);
    QFETCH(QString, text);
    // Each code is given the same message, so a row that expects a fixed text also shows that the
    // message was ignored.
    QCOMPARE(albumToastText(table, EngineError(code, QStringLiteral("  server down"))), text);
  }

  void addFilesGoesToTheFirstOtherMember() {
    Album a = album(QStringLiteral("A"), QStringLiteral("x"), false,
                    {QStringLiteral("user.a"), QStringLiteral("user.b"), QStringLiteral("user.c")});
    a.owner = QStringLiteral("user.a");
    // The first member in list order who isn't the user is chosen, so user.a gets user.b and
    // user.b gets user.a.
    QCOMPARE(addFilesPeer(a, QStringLiteral("user.a")), QStringLiteral("user.b"));
    QCOMPARE(addFilesPeer(a, QStringLiteral("user.b")), QStringLiteral("user.a"));
    a.members = {QStringLiteral("user.a")};
    // An album with nobody else in it falls back to the user's own name instead of an empty one.
    QCOMPARE(addFilesPeer(a, QStringLiteral("user.a")), QStringLiteral("user.a"));

    PickedFile plain{QStringLiteral("/p/a.txt"), QStringLiteral("a.txt"), 1};
    PickedFile same = plain;
    // A stem equal to the current one is no rename, so it gives no name, just like a file whose
    // stem was never set.
    same.newStem = QStringLiteral("a");
    PickedFile renamed = plain;
    // The new stem is trimmed and keeps the old extension: " b " on a.txt becomes "b.txt".
    renamed.newStem = QStringLiteral(" b ");
    QCOMPARE(sendAsNames({plain, same, renamed}),
             (QList<std::optional<QString>>{std::nullopt, std::nullopt, QStringLiteral("b.txt")}));
  }

  void ownerAndMemberMenusDiffer() {
    Album a = album(QStringLiteral("A"), QStringLiteral("x"), true, {QStringLiteral("me"), QStringLiteral("bob")});
    auto titles = [](const QList<AlbumMenuRow>& rows) {
      QStringList out;
      // The "!" marks a row in the Failed tone, which lets one string check the title and the
      // warning colour.
      for (const auto& r : rows) out.append(r.title + (r.tone == KivoTone::Failed ? QStringLiteral("!") : QString()));
      return out;
    };
    QCOMPARE(titles(albumMenuRows(table, a, QStringLiteral("me"))),
             cs({"Unpin", "Rename", "People", "Delete for everyone!"}));
    a.pinned = false;
    QCOMPARE(titles(albumMenuRows(table, a, QStringLiteral("bob"))), cs({"Pin", "People", "Leave album!"}));
    // While the user's own name is unknown, nobody counts as the owner, so Rename and Delete for
    // everyone are not offered.
    QCOMPARE(titles(albumMenuRows(table, a, std::nullopt)), cs({"Pin", "People", "Leave album!"}));
  }

  void thePeopleSheetOffersMembersAndConnectedPeople() {
    Album a = album(QStringLiteral("A"), QStringLiteral("x"), false,
                    {QStringLiteral("me"), QStringLiteral("zed"), QStringLiteral("laptop2")});
    ContactsState contacts;
    contacts.contacts = {person(QStringLiteral("bob")), device(QStringLiteral("laptop")), device(QStringLiteral("laptop2")),
                         withStatus(person(QStringLiteral("kc")), ContactStatus::keyChanged)};
    // zed is a member but no longer a contact; laptop is offered only once a member.
    const QList<AlbumPersonRow> want{{QStringLiteral("me"), true},
                                     {QStringLiteral("bob"), false},
                                     {QStringLiteral("laptop2"), false},
                                     {QStringLiteral("zed"), false}};
    QCOMPARE(albumPeopleRows(a, contacts), want);
    // A new album has no members yet, so there is no exception for devices: both laptops drop out
    // along with kc, and bob is left.
    QCOMPARE(newAlbumCandidates(contacts), cs({"bob"}));
  }

  void createNeedsANameThatIsNotBlank_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("spaces") << QStringLiteral("   ") << false;
    // Any white space counts as blank, not just spaces.
    QTest::newRow("tab and newline") << QStringLiteral("\t\n") << false;
    // Spaces around a real name don't disable the button.
    QTest::newRow("a name") << QStringLiteral(" Trip ") << true;
  }
  void createNeedsANameThatIsNotBlank() {
    QFETCH(QString, name);
    QFETCH(bool, enabled);
    QCOMPARE(canCreateAlbum(name), enabled);
  }

  void selectionKeepsItsOrder() {
    QStringList set;
    // toggled() returns the new list, so the result has to be assigned. The list grows as c, then
    // c a, then c a b, and the second "a" takes that entry out, leaving c b in the order they were
    // picked.
    set = toggled(set, QStringLiteral("c"));
    set = toggled(set, QStringLiteral("a"));
    set = toggled(set, QStringLiteral("b"));
    set = toggled(set, QStringLiteral("a"));
    QCOMPARE(set, cs({"c", "b"}));
  }

  void sharedAlbumsHoldBoth() {
    const QList<Album> albums{album(QStringLiteral("1"), QStringLiteral("x"), false, {QStringLiteral("me"), QStringLiteral("ana")}),
                              album(QStringLiteral("2"), QStringLiteral("y"), false, {QStringLiteral("ana")}),
                              album(QStringLiteral("3"), QStringLiteral("z"), false, {QStringLiteral("ana"), QStringLiteral("me")})};
    // Albums 1 and 3 hold both names, in either order. Album 2 has ana but not the user.
    QCOMPARE(sharedAlbums(albums, QStringLiteral("me"), QStringLiteral("ana")).size(), 2);
    QVERIFY(sharedAlbums(albums, QStringLiteral("me"), QStringLiteral("bob")).isEmpty());
    // Without a name for the user no album can hold both, so the result is empty even though ana
    // is in all three.
    QVERIFY(sharedAlbums(albums, std::nullopt, QStringLiteral("ana")).isEmpty());
  }

  void albumFileLines_data() {
    QTest::addColumn<std::optional<QString>>("sender");
    QTest::addColumn<TransferPhase>("phase");
    QTest::addColumn<QString>("text");
    QTest::addColumn<KivoTone>("tone");
    // A missing sender means the user's own file, which reads "from you" instead of an @ name.
    QTest::newRow("mine, delivered") << std::optional<QString>() << TransferPhase::delivered
                                     << QStringLiteral("from you · Delivered") << KivoTone::Done;
    QTest::newRow("theirs, held") << std::optional(QStringLiteral("a")) << TransferPhase::held
                                  << QStringLiteral("from @a · Held · < 1 h left") << KivoTone::Waiting;
    QTest::newRow("theirs, saved") << std::optional(QStringLiteral("a")) << TransferPhase::saved
                                   << QStringLiteral("from @a · Saved") << KivoTone::Muted;
  }
  void albumFileLines() {
    QFETCH(std::optional<QString>, sender);
    QFETCH(TransferPhase, phase);
    QFETCH(QString, text);
    QFETCH(KivoTone, tone);
    const auto line = albumFileLine(table, AlbumFile{sender, TransferFile{0, QStringLiteral("f"), 1, phase}});
    QCOMPARE(line.text, text);
    QCOMPARE(line.tone, tone);
    // section() returns everything after the first separator, so this checks that the range starts
    // right behind the sender. The range's length isn't checked here.
    QCOMPARE(line.text.mid(line.rangeStart), text.section(QStringLiteral(" · "), 1));
  }

  void contactMenusFollowTheStatus_data() {
    QTest::addColumn<Contact>("contact");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("connected person") << person(QStringLiteral("a")) << cs({"Mark as my device", "Remove"});
    QTest::newRow("my device") << device(QStringLiteral("a")) << cs({"Unmark", "Remove"});
    QTest::newRow("key changed") << withStatus(person(QStringLiteral("a")), ContactStatus::keyChanged) << cs({"Remove"});
    // Only a connected contact can be marked or unmarked as a device. For any other status tested
    // here, Remove is the one row left.
    QTest::newRow("removed device") << withStatus(device(QStringLiteral("a")), ContactStatus::removed) << cs({"Remove"});
  }
  void contactMenusFollowTheStatus() {
    QFETCH(Contact, contact);
    QFETCH(QStringList, rows);
    QStringList titles;
    for (const auto& r : contactMenuRows(table, contact)) titles.append(r.title);
    QCOMPARE(titles, rows);
  }

  void eachWaitingTransferIsAskedAboutOnce() {
    auto waiting = [](const QString& id) {
      auto t = transfer(id, QStringLiteral("ana"), 1, TransferPhase::paused);
      // A transfer can show that it waits for Wi-Fi in two ways: by this pause kind or by the
      // waitingForWifi flag. w1 uses the first and "flag" the second, and both are asked about.
      t.status.pauseKind = PauseKind::waitingForWifi;
      return t;
    };
    auto outgoing = waiting(QStringLiteral("out"));
    // Outgoing transfers are never asked about, even with both signs of waiting set.
    outgoing.direction = TransferDirection::outgoing;
    outgoing.status.waitingForWifi = true;
    auto finished = waiting(QStringLiteral("done"));
    // A finished phase outweighs both signs of waiting, which may still be set on the transfer.
    finished.status.phase = TransferPhase::saved;
    finished.status.waitingForWifi = true;
    auto flagged = transfer(QStringLiteral("flag"), QStringLiteral("ana"), 1, TransferPhase::receiving);
    flagged.status.waitingForWifi = true;
    const TransferList list{outgoing, finished, waiting(QStringLiteral("w1")), transfer(QStringLiteral("x"), QStringLiteral("ana"), 1),
                            flagged};
    MobileDataAsker asker;
    // The outgoing and the finished transfer come earlier in the list but are skipped, so w1 is
    // the first to qualify.
    QCOMPARE(asker.next(list)->id, QStringLiteral("w1"));
    QVERIFY(!asker.next(list));  // one question at a time
    // Closing the question lets next() search again. w1 is remembered as asked, so the search
    // moves on to "flag".
    asker.closed();
    QCOMPARE(asker.next(list)->id, QStringLiteral("flag"));
    asker.closed();
    QVERIFY(!asker.next(list));
    // A search that finds nothing opens no question, so closed() isn't needed after it.
    QVERIFY(!asker.asking());
    // Transfers that were passed over are not recorded as asked.
    QVERIFY(!asker.asked(QStringLiteral("out")) && !asker.asked(QStringLiteral("done")));
  }

  void thePromptAsksTheNextAfterEitherAnswer() {
    auto engine = std::make_shared<fakes::FakeEngine>();
    auto w = [](const QString& id) {
      auto t = transfer(id, QStringLiteral("ana"), 1, TransferPhase::paused);
      t.status.pauseKind = PauseKind::waitingForWifi;
      // Sizes are shown in decimal units: 1500000 bytes appear as 1.5 MB in the question.
      t.bytesTotal = 1500000;
      return t;
    };
    engine->scriptSnapshot(snapshot(1, {person(QStringLiteral("ana"))}, {w(QStringLiteral("w1")), w(QStringLiteral("w2")),
                                                                         w(QStringLiteral("w3"))}));
    EngineScope scope(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    // The prompt is given a plain pointer to the scope. Declared after it, the prompt is destroyed
    // first, while the scope still exists.
    MobileDataPrompt prompt;
    QSignalSpy asks(&prompt, &MobileDataPrompt::ask);
    QSignalSpy toasts(&prompt, &MobileDataPrompt::toast);
    prompt.setScope(&scope);
    QCOMPARE(asks.size(), 0);  // waiting already: asked at the first change
    // The event concerns a transfer that isn't waiting. Any change to the list is enough to make
    // the prompt look for a question.
    engine->push(EngineEvent{2, TransferUpdated{transfer(QStringLiteral("other"), QStringLiteral("ana"), 0)}});
    QCOMPARE(asks.size(), 1);
    QCOMPARE(asks.last().at(0).toString(), QStringLiteral("w1"));
    QCOMPARE(asks.last().at(1).toString(), QStringLiteral("Download 1.5 MB on mobile data?"));
    prompt.answer(QStringLiteral("w2"), true);  // not the open question: ignored
    // A no needs nothing from the engine, so the next question is already there when answer()
    // returns.
    prompt.answer(QStringLiteral("w1"), false);
    QCOMPARE(asks.size(), 2);
    QCOMPARE(asks.last().at(0).toString(), QStringLiteral("w2"));
    prompt.answer(QStringLiteral("w2"), true);
    // After a yes the next question comes only once the engine's accept has come back, so the case
    // has to let the event loop run.
    QTRY_COMPARE(asks.size(), 3);
    QCOMPARE(asks.last().at(0).toString(), QStringLiteral("w3"));
    // One call for three answers: neither the answer for the wrong transfer nor the no for w1
    // reached the engine.
    QCOMPARE(engine->calls, cs({"accept w2"}));
    // A failed download toasts its sentence and asks nothing more until the list changes.
    engine->failNext = EngineError(EngineErrorCode::networkUnavailable, QStringLiteral("no network"));
    prompt.answer(QStringLiteral("w3"), true);
    QTRY_COMPARE(toasts.size(), 1);
    // The toast shows the table's sentence, with its capital and full stop, and not the message
    // carried by the error.
    QCOMPARE(toasts.last().at(0).toString(), QStringLiteral("No network."));
    auto changed = w(QStringLiteral("w1"));
    changed.bytesDone = 10;
    // w1 still waits and the list has changed, but all three transfers have been asked about by
    // now, so no fourth question opens.
    engine->push(EngineEvent{3, TransferUpdated{changed}});
    QCOMPARE(asks.size(), 3);
    QVERIFY(!prompt.asking());
  }

  // The network turns unmetered and the asked-about transfer goes on (or ends, or goes):
  // its question is withdrawn and the next waiting transfer is asked about; a late answer
  // to the withdrawn question accepts nothing.
  void aQuestionWhoseTransferNoLongerWaitsIsWithdrawn_data() {
    QTest::addColumn<QString>("change");
    // The names serve as both row titles and data. The case tests for the first two, and anything
    // else takes the removal branch.
    for (const char* change : {"goes on", "ends", "is gone"}) QTest::newRow(change) << QString::fromLatin1(change);
  }
  void aQuestionWhoseTransferNoLongerWaitsIsWithdrawn() {
    QFETCH(QString, change);
    auto w = [](const QString& id) {
      auto t = transfer(id, QStringLiteral("ana"), 1, TransferPhase::paused);
      t.status.pauseKind = PauseKind::waitingForWifi;
      return t;
    };
    auto engine = std::make_shared<fakes::FakeEngine>();
    engine->scriptSnapshot(snapshot(1, {person(QStringLiteral("ana"))}, {w(QStringLiteral("w1")), w(QStringLiteral("w2"))}));
    EngineScope scope(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    MobileDataPrompt prompt;
    QSignalSpy asks(&prompt, &MobileDataPrompt::ask);
    QSignalSpy withdrawn(&prompt, &MobileDataPrompt::withdrawn);
    QSignalSpy toasts(&prompt, &MobileDataPrompt::toast);
    prompt.setScope(&scope);
    // As the prompt asks nothing on setScope, this unrelated event is what opens the question
    // about w1.
    engine->push(EngineEvent{2, TransferUpdated{transfer(QStringLiteral("other"), QStringLiteral("ana"), 0)}});
    QCOMPARE(asks.size(), 1);
    // Another transfer's change leaves the question open.
    engine->push(EngineEvent{3, TransferUpdated{transfer(QStringLiteral("other"), QStringLiteral("ana"), 1)}});
    QCOMPARE(withdrawn.size(), 0);
    QCOMPARE(prompt.transferId(), QStringLiteral("w1"));

    if (change == QLatin1String("goes on")) {
      // transfer() sets neither the pause kind nor the flag, so this update clears both signs of
      // waiting.
      engine->push(EngineEvent{4, TransferUpdated{transfer(QStringLiteral("w1"), QStringLiteral("ana"), 1, TransferPhase::receiving)}});
    } else if (change == QLatin1String("ends")) {
      auto ended = transfer(QStringLiteral("w1"), QStringLiteral("ana"), 1, TransferPhase::saved);
      // The flag stays set on purpose: the saved phase alone must be enough to withdraw the
      // question.
      ended.status.waitingForWifi = true;
      engine->push(EngineEvent{4, TransferUpdated{ended}});
    } else {
      engine->push(EngineEvent{4, TransferRemoved{QStringLiteral("w1")}});
    }
    QCOMPARE(withdrawn.size(), 1);
    QCOMPARE(withdrawn.last().at(0).toString(), QStringLiteral("w1"));
    // Withdrawing and asking again both happen while the event is handled, so the counts can be
    // compared without waiting.
    QCOMPARE(asks.size(), 2);
    QCOMPARE(prompt.transferId(), QStringLiteral("w2"));
    // The user may tap yes on w1 just as its question is replaced. That answer must not be taken
    // for w2, whose question stays open, and no accept reaches the engine.
    prompt.answer(QStringLiteral("w1"), true);
    QVERIFY(prompt.asking());
    QCOMPARE(prompt.transferId(), QStringLiteral("w2"));
    QCOMPARE(engine->calls, QStringList{});
    QCOMPARE(toasts.size(), 0);
  }

  void theShareTargetAddsOnlyNewPaths() {
    Drafts drafts;
    const PickedFile a{QStringLiteral("/s/a.jpg"), QStringLiteral("a.jpg"), 10};
    const PickedFile b{QStringLiteral("/s/b.jpg"), QStringLiteral("b.jpg"), 20};
    const PickedFile c{QStringLiteral("/s/c.jpg"), QStringLiteral("c.jpg"), 30};
    // b is already in ana's draft before the share arrives, which makes the shared b the
    // duplicate.
    drafts.of(QStringLiteral("ana"))->addFiles({b});
    ShareTarget share;
    share.setDrafts(&drafts);
    // Files arrive as maps with path, name and size. The second one leaves out the name.
    share.setFileMaps({QVariantMap{{QStringLiteral("path"), a.path}, {QStringLiteral("name"), a.name}, {QStringLiteral("size"), 10}},
                       QVariantMap{{QStringLiteral("path"), b.path}, {QStringLiteral("size"), 20}},
                       QVariantMap{{QStringLiteral("path"), c.path}, {QStringLiteral("name"), c.name}, {QStringLiteral("size"), 30}}});
    // The caption counts what was shared and not what will be added, so it says 3 although only
    // two files are new to ana.
    QCOMPARE(share.caption(), QStringLiteral("3 files"));
    QSignalSpy picked(&share, &ShareTarget::picked);
    share.pick(QStringLiteral("ana"));
    QCOMPARE(picked.size(), 1);
    // The draft's own file keeps its place and the new ones follow in the order shared. The shared
    // b is recognised by its path and adds no second entry.
    QCOMPARE(drafts.of(QStringLiteral("ana"))->draft().files, (QList<PickedFile>{b, a, c}));
    // A single file is shown by name instead of a count.
    QCOMPARE(shareCaption(table, {a}), QStringLiteral("a.jpg"));
  }

  void theListModelChangesRowsInPlace() {
    auto engine = std::make_shared<fakes::FakeEngine>();
    engine->scriptSnapshot(snapshot(1, {person(QStringLiteral("ana"), 10), person(QStringLiteral("bob"), 5)}));
    EngineScope scope(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    ChatListModel model;
    // The clock is set before the scope because the rows can be read as soon as setScope returns.
    model.setClock([] { return kNow; });
    model.setScope(&scope);
    auto keys = [&model] {
      QStringList out;
      for (int i = 0; i < model.rowCount(); ++i) out.append(model.index(i).data(ChatListModel::KeyRole).toString());
      return out;
    };
    // Unlike keysOf(), the model's keys include the sections. bob leads because his contact is 5
    // minutes old and ana's is 10.
    QCOMPARE(keys(), cs({"section:Albums", "newAlbum", "section:People", "contact:bob", "contact:ana"}));
    // The spies are attached after the first fill, so they record only what the event and the
    // query cause.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    // Three things change at once: ana moves above bob, her line now shows the transfer, and the
    // divider passes from bob to her.
    engine->push(EngineEvent{2, TransferUpdated{transfer(QStringLiteral("t1"), QStringLiteral("ana"), 0)}});
    QCOMPARE(keys(), cs({"section:Albums", "newAlbum", "section:People", "contact:ana", "contact:bob"}));
    QCOMPARE(model.index(3).data(ChatListModel::LineTextRole).toString(), QStringLiteral("a.txt · Saved"));
    QCOMPARE(model.index(3).data(ChatListModel::DividerRole).toBool(), true);
    QCOMPARE(model.index(4).data(ChatListModel::DividerRole).toBool(), false);
    QCOMPARE(resets.size(), 0);
    // The change of order has to arrive as one move. A reset, or a removal followed by an
    // insertion, would make a view lose its scroll position and row state.
    QCOMPARE(moves.size(), 1);
    QCOMPARE(inserts.size() + removes.size(), 0);
    // Both person rows changed: ana has a new line and a divider, and bob has lost his.
    QCOMPARE(changes.size(), 2);
    model.setQuery(QStringLiteral("b"));
    // The Albums heading, newAlbum and ana all go, yet the model reports this without a reset.
    QCOMPARE(keys(), cs({"section:People", "contact:bob"}));
    QCOMPARE(resets.size(), 0);
    QVERIFY(!model.noOne());
  }
};

// The guiless main runs a QCoreApplication, so the cases need no display but still have the event
// loop that QTRY_COMPARE relies on. The .moc include below it is needed because the Q_OBJECT class
// is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(ChatsRules)
#include "chats_rules_cases.moc"
