/*
 * Pins down how the engine's error types turn into what the rest of the engine acts on and shows:
 * an error code, a transfer state, a disposition and a text. The transfer error tests build errors
 * through the named factories, partly with the closed() helper, and read them back through the
 * accessors. The later tests cover the texts and sources of engine and file name errors, then how
 * transfer states compare and which numbers they store. No test shares state with another, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/events.hpp"

namespace kivo::engine {
namespace engine_errors_test {

using peer::ErrorCode;

// Builds the transfer error for a connection closed with the given code. The default reason serves
// the cases where only the code matters; a test that reads text() must pass its own, as the reason
// is printed there.
TransferError closed(std::uint64_t code, std::string reason = "x") {
  return TransferError::from_net(net::NetError::closed(code, std::move(reason)));
}

// One row: an error and the three answers expected from it. They are listed separately because
// none follows from the code alone: a hold that expired has no code, yet still has a state and a
// disposition.
struct Classified {
  const char* name;
  TransferError error;
  std::optional<ErrorCode> code;
  TransferState state;
  Disposition disposition;
};

// Close codes 1, 2 and 3 carry an error code of their own. Any other tested close, 0 or 4, counts
// as a lost connection: no code, paused offline, retry.
TEST(TransferErrorTest, CodeStateAndDispositionFollowTheKind) {
  // The two errno values split storage(): ENOSPC gives StorageFull, EACCES gives Internal. Both
  // pause the transfer and leave it to be retried.
  const IoError full = IoError::os(ENOSPC);
  const IoError denied = IoError::os(EACCES);
  // In each row a failed state goes with FailTransfer or RefusePeer, and a paused one with Retry.
  // A new row that breaks this pairing would leave a transfer finished but retried, or paused with
  // nobody to resume it.
  const Classified cases[] = {
      {"closed 1", closed(1, "not a contact"), ErrorCode::NotContact, TransferState::failed(ErrorCode::NotContact),
       Disposition::RefusePeer},
      {"closed 2", closed(2), ErrorCode::ProtocolVersion, TransferState::failed(ErrorCode::ProtocolVersion),
       Disposition::FailTransfer},
      {"closed 3", closed(3), ErrorCode::BadCertificate, TransferState::failed(ErrorCode::BadCertificate),
       Disposition::RefusePeer},
      {"closed 0", closed(0, "shutdown"), std::nullopt, TransferState::paused_offline(), Disposition::Retry},
      {"closed 4", closed(4), std::nullopt, TransferState::paused_offline(), Disposition::Retry},
      {"lost", TransferError::from_net(net::NetError::lost("gone")), std::nullopt, TransferState::paused_offline(),
       Disposition::Retry},
      {"peer busy", TransferError::peer(ErrorCode::Busy), ErrorCode::Busy, TransferState::paused_peer(ErrorCode::Busy),
       Disposition::Retry},
      {"peer too large", TransferError::peer(ErrorCode::TooLarge), ErrorCode::TooLarge,
       TransferState::failed(ErrorCode::TooLarge), Disposition::FailTransfer},
      {"peer not contact", TransferError::peer(ErrorCode::NotContact), ErrorCode::NotContact,
       TransferState::failed(ErrorCode::NotContact), Disposition::RefusePeer},
      {"refused bad certificate", TransferError::refused(ErrorCode::BadCertificate), ErrorCode::BadCertificate,
       TransferState::failed(ErrorCode::BadCertificate), Disposition::RefusePeer},
      {"refused unknown", TransferError::refused(ErrorCode::Unknown), ErrorCode::Unknown,
       TransferState::paused_peer(ErrorCode::Unknown), Disposition::Retry},
      {"verification", TransferError::verification_failed(), ErrorCode::VerificationFailed,
       TransferState::failed(ErrorCode::VerificationFailed), Disposition::FailTransfer},
      {"source changed", TransferError::source_changed(), ErrorCode::SourceChanged,
       TransferState::failed(ErrorCode::SourceChanged), Disposition::FailTransfer},
      {"source unavailable", TransferError::source_unavailable(denied), ErrorCode::SourceUnavailable,
       TransferState::paused_peer(ErrorCode::SourceUnavailable), Disposition::Retry},
      {"protocol", TransferError::protocol("x"), ErrorCode::BadMessage, TransferState::failed(ErrorCode::BadMessage),
       Disposition::FailTransfer},
      {"disk full", TransferError::storage(full), ErrorCode::StorageFull,
       TransferState::paused_peer(ErrorCode::StorageFull), Disposition::Retry},
      {"other storage", TransferError::storage(denied), ErrorCode::Internal,
       TransferState::paused_peer(ErrorCode::Internal), Disposition::Retry},
      {"store full", TransferError::from_store(store::StoreError{"writing", true}), ErrorCode::StorageFull,
       TransferState::paused_peer(ErrorCode::StorageFull), Disposition::Retry},
      {"store other", TransferError::from_store(store::StoreError::other("bad")), ErrorCode::Internal,
       TransferState::paused_peer(ErrorCode::Internal), Disposition::Retry},
      {"hold expired", TransferError::hold_expired(), std::nullopt, TransferState::paused_offline(),
       Disposition::Retry},
      {"hold gone", TransferError::hold_gone(), std::nullopt, TransferState::paused_offline(), Disposition::Retry},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The checks are EXPECT, so one run reports every row that
    // is wrong.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.state(), c.state);
    EXPECT_EQ(c.error.disposition(), c.disposition);
  }
}

// Walks the codes by number, so it relies on Unknown being the last enumerator and on the numbers
// having no gaps. A code added after Unknown would not be visited.
TEST(TransferErrorTest, EveryCodeOfPeerAndRefusedIsClassified) {
  // The fatal codes fail the transfer; the two that doubt the peer refuse it.
  for (int i = 0; i <= static_cast<int>(ErrorCode::Unknown); ++i) {
    const auto c = static_cast<ErrorCode>(i);
    SCOPED_TRACE(peer::variant_name(c));
    for (const auto& e : {TransferError::peer(c), TransferError::refused(c)}) {
      EXPECT_EQ(e.state().kind, is_fatal(c) ? StateKind::Failed : StateKind::Paused);
      // The two peer codes must be tested before is_fatal: both are fatal, so with the order
      // reversed NotContact would come out as FailTransfer instead of RefusePeer.
      const auto want = c == ErrorCode::NotContact || c == ErrorCode::BadCertificate ? Disposition::RefusePeer
                        : is_fatal(c)                                                ? Disposition::FailTransfer
                                                                                     : Disposition::Retry;
      EXPECT_EQ(e.disposition(), want);
    }
  }
}

TEST(TransferErrorTest, Texts) {
  // Two layers show here: the "connection: " prefix, then the network error's own text with its
  // code and reason.
  EXPECT_EQ(closed(1, "not a contact").text(), "connection: connection closed with code 1: not a contact");
  EXPECT_EQ(TransferError::peer(ErrorCode::StorageFull).text(), "peer reported StorageFull");
  EXPECT_EQ(TransferError::refused(ErrorCode::NotContact).text(), "refused the peer: NotContact");
  EXPECT_EQ(TransferError::verification_failed().text(), "data failed verification repeatedly");
  EXPECT_EQ(TransferError::source_changed().text(), "source file changed");
  EXPECT_EQ(TransferError::source_unavailable(IoError::make(IoKind::NotFound, "gone")).text(),
            "source file unavailable: gone");
  EXPECT_EQ(TransferError::protocol("bad").text(), "protocol violation: bad");
  EXPECT_EQ(TransferError::storage(IoError::make(IoKind::Other, "oops")).text(), "local storage: oops");
  EXPECT_EQ(TransferError::from_store(store::StoreError::other("writing x: full")).text(),
            "transfer store: writing x: full");
  EXPECT_EQ(TransferError::hold_expired().text(), "the held copy expired");
  EXPECT_EQ(TransferError::hold_gone().text(), "the held copy is gone");
}

// A wire error is split by its cause: a transport failure stays a Net error with the network error
// kept whole, while undecodable data becomes a protocol violation, which is fatal.
TEST(TransferErrorTest, FromWire) {
  const auto net = TransferError::from_wire(wire::WireError::net(net::NetError::reset()));
  EXPECT_EQ(net.kind, TransferError::Kind::Net);
  EXPECT_EQ(net.net_error, net::NetError::reset());

  const auto bad = wire::WireError::decode(codec::DecodeError::malformed("expected map"));
  const auto protocol = TransferError::from_wire(bad);
  EXPECT_EQ(protocol.kind, TransferError::Kind::Protocol);
  // Compares with the wire error's own text, so the decoder's wording can change without breaking
  // this test.
  EXPECT_EQ(protocol.text(), "protocol violation: " + bad.text());
  EXPECT_EQ(protocol.state(), TransferState::failed(ErrorCode::BadMessage));
}

TEST(EngineErrorTest, Texts) {
  const IoError denied = IoError::make(IoKind::PermissionDenied, "Permission denied");
  // Network and store errors get a prefix, identity and file name errors are passed through as
  // they are. The numbers 10000 and 255 are the limits to print, not the amounts that were given.
  const std::pair<EngineError, std::string> cases[] = {
      {EngineError::from_net(net::NetError::bind("no socket")), "could not start the network endpoint: no socket"},
      {EngineError::from_identity(IdentityError::random_failed()), "random generator failed"},
      {EngineError::save_dir("/save", denied), "save directory /save: Permission denied"},
      {EngineError::no_files(), "a send needs at least one file"},
      {EngineError::too_many_files(10000), "a send has at most 10000 files"},
      {EngineError::note_too_long(), "a note has at most 500 characters"},
      {EngineError::from_file_name(FileNameError::too_long(255)), "the file name is over 255 bytes"},
      {EngineError::from_file_name({FileNameError::Kind::Separator}), "the file name cannot contain / or \\"},
      {EngineError::unreadable("a.txt", denied), "cannot read a.txt: Permission denied"},
      {EngineError::from_store(store::StoreError::other("creating x: full")), "transfer store: creating x: full"},
      {EngineError::unknown_transfer(), "unknown transfer"},
      {EngineError::shut_down(), "the engine has shut down"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);

  const auto save_dir = EngineError::save_dir("/save", denied);
  // ASSERT stops the test before a null pointer would be dereferenced on the next line.
  ASSERT_NE(save_dir.source(), nullptr);
  EXPECT_EQ(*save_dir.source(), denied);
  const auto unreadable = EngineError::unreadable("a", denied);
  ASSERT_NE(unreadable.source(), nullptr);
  EXPECT_EQ(*unreadable.source(), denied);
  // Network and store causes are not I/O errors, so source() is null and the cause shows in the
  // text only.
  EXPECT_EQ(EngineError::from_net(net::NetError::lost("x")).source(), nullptr);
  EXPECT_EQ(EngineError::from_store(store::StoreError::other("x")).source(), nullptr);
}

TEST(FileNameErrorTest, Texts) {
  using K = FileNameError::Kind;
  EXPECT_EQ(FileNameError{K::Empty}.text(), "the file name is empty");
  EXPECT_EQ(FileNameError{K::Control}.text(), "the file name cannot contain control characters");
  EXPECT_EQ(FileNameError{K::DotName}.text(), "the file name cannot be . or ..");
  EXPECT_EQ(FileNameError{K::ExtensionChanged}.text(), "the file name must keep the extension of the file");
}

// Two states are the same only if their kind and the details that matter for it agree: a hold
// moving from 100 to 200 is a change, although both are held.
TEST(TransferStateTest, ChangeDetection) {
  using S = TransferState;
  struct Case {
    const char* name;
    S last;
    S next;
    bool same;
  };
  const Case cases[] = {
      {"sending twice", S::sending(), S::sending(), true},
      {"offline twice", S::paused_offline(), S::paused_offline(), true},
      {"peer busy to storage full", S::paused_peer(ErrorCode::Busy), S::paused_peer(ErrorCode::StorageFull), false},
      {"deferred reasons", S::paused_deferred(DeferReason::WaitingForWifi), S::paused_deferred(DeferReason::LowStorage),
       false},
      {"offline to user", S::paused_offline(), S::paused_user(), false},
      {"held expiry moves", S::held(100), S::held(200), false},
      {"held same expiry", S::held(100), S::held(100), true},
      {"failed codes", S::failed(ErrorCode::Busy), S::failed(ErrorCode::TooLarge), false},
      {"cancelled by whom", S::cancelled(false), S::cancelled(true), false},
      {"sending to receiving", S::sending(), S::receiving(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.next.same_as(c.last), c.same);
  }
  // A Paused state for reason Offline compares by reason only.
  EXPECT_TRUE((S{StateKind::Paused, 0, 7, 0}).same_as(S::paused_offline()));
}

// Fixes the stored numbers, so renumbering an enum fails here. A pause keeps its reason in the
// second field and the detail in the third: 3 and 13 for a peer pause with code Paused, 2 and 2
// for a deferral with Other. A failure has no reason, so its code, 16 for Unknown, goes in the
// second field.
TEST(TransferStateTest, Bytes) {
  EXPECT_EQ(TransferState::paused_peer(ErrorCode::Paused), (TransferState{StateKind::Paused, 3, 13, 0}));
  EXPECT_EQ(TransferState::paused_deferred(DeferReason::Other), (TransferState{StateKind::Paused, 2, 2, 0}));
  EXPECT_EQ(TransferState::failed(ErrorCode::Unknown), (TransferState{StateKind::Failed, 16, 0, 0}));
  EXPECT_EQ(TransferState::cancelled(true), (TransferState{StateKind::Cancelled, 1, 0, 0}));
  EXPECT_EQ(TransferState::held(5).value, 5u);
  // The code is read back only where the pause has one; a pause by the user gives nullopt.
  EXPECT_EQ(TransferState::paused_peer(ErrorCode::Busy).error_code(), ErrorCode::Busy);
  EXPECT_EQ(TransferState::paused_user().error_code(), std::nullopt);
}

}  // namespace engine_errors_test
}  // namespace kivo::engine
