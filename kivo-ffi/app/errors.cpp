/*
 * Turns the core's error kinds into KivoErrorCodes and pairs each code with the source error's own
 * text. Link errors take the deepest path: link_code picks the code, handing API failures on to
 * server_code and signing failures to sign_code, and errors::link then adds the retry delay. The
 * other public functions either make one such lookup or use a fixed code. Nothing here keeps
 * state, so call order does not matter.
 */
#include "kivo-ffi/app/errors.hpp"

namespace kivo::app {

namespace {

using Code = KivoErrorCode;
using kivo::link::ApiCallError;
using kivo::link::LinkError;

// The same answer means different things by call. NotFound gives InviteUnavailable when invite is
// true and NotAContact when it is false; Expired gives InviteUnavailable or ServerError.
Code server_code(api::ApiErrorCode c, bool invite) {
  using A = api::ApiErrorCode;
  switch (c) {
    case A::BadRequest: return Code::InvalidArgument;
    case A::Unauthorized: return Code::Unauthorised;
    case A::Forbidden:
    case A::NotFound: return invite ? Code::InviteUnavailable : Code::NotAContact;
    case A::Conflict:
    case A::Expired: return invite ? Code::InviteUnavailable : Code::ServerError;
    case A::RateLimited: return Code::RateLimited;
    case A::NotApproved: return Code::NotApproved;
    case A::QuotaExceeded:
    case A::PayloadTooLarge:
    case A::UnsupportedVersion:
    case A::Internal:
    case A::Unknown: return Code::ServerError;
  }
  // Reached only by a value that matches no case. The switches here have no default, so a compiler
  // that checks enum switches can point out a newly added enumerator.
  return Code::ServerError;
}

Code sign_code(SignError::Kind k) {
  switch (k) {
    case SignError::Kind::Cancelled: return Code::UnlockCancelled;
    case SignError::Kind::Invalidated: return Code::KeyInvalidated;
    case SignError::Kind::Unavailable: return Code::KeyUnavailable;
    case SignError::Kind::Failed: return Code::SignerFailed;
  }
  return Code::SignerFailed;
}

// Api and Sign are the two kinds that need a second look, at the detail inside the error; the
// other kinds map directly. The invite flag matters only for an Api error of kind Status.
Code link_code(const LinkError& e, bool invite) {
  using K = LinkError::Kind;
  switch (e.kind) {
    case K::Api: {
      const ApiCallError* a = e.api();
      // An Api error without its detail still gets a code, and the pointer is tested before
      // a->kind is read.
      if (a == nullptr) return Code::ServerError;
      switch (a->kind) {
        case ApiCallError::Kind::Unreachable: return Code::ServerUnreachable;
        case ApiCallError::Kind::Unexpected: return Code::ServerError;
        case ApiCallError::Kind::Status: return server_code(a->code, invite);
      }
      return Code::ServerError;
    }
    case K::InvalidUsername: return Code::InvalidUsername;
    case K::UsernameTaken: return Code::UsernameTaken;
    case K::UsernameNotTaken: return Code::UsernameNotTaken;
    case K::RecoveryPending: return Code::RecoveryPending;
    case K::NoRecovery: return Code::NoRecovery;
    case K::NotRegistered: return Code::NotRegistered;
    case K::AlreadyRegistered: return Code::AlreadyRegistered;
    // Shares its code with the server's Unauthorized answer, so a caller can tell the two apart
    // only by the text.
    case K::DeviceRefused: return Code::Unauthorised;
    case K::NotApproved: return Code::NotApproved;
    case K::Sign: {
      // get_if yields null when detail holds another alternative, which then counts as a plain
      // signer failure.
      const SignError* s = std::get_if<SignError>(&e.detail);
      return s != nullptr ? sign_code(s->kind) : Code::SignerFailed;
    }
    case K::KeyStore: return Code::KeyStore;
    case K::NotAContact: return Code::NotAContact;
    case K::KeyChanged: return Code::KeyChanged;
    case K::BadCertificate: return Code::BadCertificate;
    case K::BadInvite: return Code::BadInvite;
    case K::ChallengeExpired: return Code::ChallengeExpired;
    case K::ShutDown: return Code::ShutDown;
  }
  return Code::Internal;
}

// Several kinds fold into one code: SaveDir and Store both become Storage, and only the message
// keeps them apart.
Code engine_code(kivo::engine::EngineError::Kind k) {
  using K = kivo::engine::EngineError::Kind;
  switch (k) {
    case K::Net: return Code::NetworkUnavailable;
    case K::Identity: return Code::KeyStore;
    case K::SaveDir: return Code::Storage;
    case K::NoFiles: return Code::NoFiles;
    case K::TooManyFiles: return Code::TooManyFiles;
    case K::NoteTooLong: return Code::NoteTooLong;
    case K::FileName: return Code::InvalidFileName;
    case K::Unreadable: return Code::FileUnreadable;
    case K::Store: return Code::Storage;
    case K::UnknownTransfer: return Code::UnknownTransfer;
    case K::ShutDown: return Code::ShutDown;
  }
  return Code::Internal;
}

Code album_code(albums::AlbumError e) {
  using E = albums::AlbumError;
  switch (e) {
    case E::InvalidName: return Code::InvalidAlbumName;
    case E::UnknownAlbum: return Code::UnknownAlbum;
    case E::NotAllowed: return Code::AlbumNotAllowed;
    case E::PinLimit: return Code::AlbumPinLimit;
    case E::Storage: return Code::Storage;
  }
  return Code::Storage;
}

// NotWaiting and Ended both become NotAllowed, so allowing or declining a batch after the link has
// ended reads the same as deciding it too late.
Code guest_code(guest::GuestError::Kind k) {
  using K = guest::GuestError::Kind;
  switch (k) {
    case K::InvalidInterface: return Code::NoLocalNetwork;
    case K::Listen: return Code::NetworkUnavailable;
    case K::NoSuchBatch: return Code::UnknownTransfer;
    case K::NotWaiting:
    case K::Ended: return Code::NotAllowed;
    case K::NoSpace: return Code::StorageFull;
  }
  return Code::NotAllowed;
}

}  // namespace

namespace errors {

KivoError link(const LinkError& e, bool invite) {
  KivoError out = KivoError::make(link_code(e, invite), e.text());
  // Unreachable and Unexpected errors leave retry_after as make set it.
  if (const ApiCallError* a = e.api(); a != nullptr && a->kind == ApiCallError::Kind::Status) {
    out.retry_after = a->retry_after_secs;
  }
  return out;
}

KivoError engine(const kivo::engine::EngineError& e) { return KivoError::make(engine_code(e.kind), e.text()); }

KivoError album(albums::AlbumError e) { return KivoError::make(album_code(e), std::string(albums::to_text(e))); }

KivoError key_store(const KeyStoreError& e) { return KivoError::make(Code::KeyStore, e.text()); }

std::string_view code_name(peer::ErrorCode c) { return peer::wire_name(c); }

std::string_view code_text(peer::ErrorCode c) { return peer::to_text(c); }

}  // namespace errors

// For calls not about an invite: a Forbidden answer comes out as NotAContact here.
KivoError link_err(const LinkError& e) { return errors::link(e, false); }

KivoError guest_err(const guest::GuestError& e) { return KivoError::make(guest_code(e.kind), guest::to_text(e)); }

KivoError storage(history::HistoryError e) { return KivoError::make(Code::Storage, e.text()); }

// Takes the error by value so that its message can be moved into the result.
KivoError storage(IoError e) { return KivoError::make(Code::Storage, std::move(e.message)); }

}  // namespace kivo::app
