#include "testing/account_model.hpp"

#include <algorithm>
#include <utility>

#include "kivo-proto/verify.hpp"

namespace kivo::testing {

namespace {

enum class ChallengeKind { Login, Register, Recover };

struct Challenge {
  ChallengeKind kind = ChallengeKind::Login;
  Nonce nonce;
  std::int64_t expires_at = 0;
  TransportKey transport_key;  // Login
  std::optional<Username> username;  // Register, Recover
  DeviceKey device_key;              // Register, Recover
};

struct SessionEntry {
  SessionToken token;
  Username username;
  std::int64_t expires_at = 0;
  bool revoked = false;
};

template <class T>
T random_value() {
  auto v = T::random();
  if (!v) throw std::runtime_error("no random bytes");
  return *v;
}

// One server event: {"type": <type>, <member>: <value>}.
std::string event_json(std::string_view type, std::string_view member, const std::string& value) {
  return R"({"type":")" + std::string(type) + R"(",")" + std::string(member) + R"(":)" + value + "}";
}

std::string status_text(api::AccountStatus s) {
  static constexpr std::array<std::string_view, 5> kTexts{"pending", "approved", "rejected", "disabled", "unknown"};
  return '"' + std::string(kTexts.at(static_cast<std::size_t>(s))) + '"';
}

Reply bad_request(std::string text) { return Reply::error(400, api::ApiErrorCode::BadRequest, std::move(text)); }
Reply unauthorized(std::string text) { return Reply::error(401, api::ApiErrorCode::Unauthorized, std::move(text)); }
Reply expired() { return Reply::error(410, api::ApiErrorCode::Expired, "challenge expired"); }

template <class T>
std::optional<T> body_of(const RecordedRequest& r) {
  auto v = api::read_json<T>(r.body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

struct AccountModel::State {
  Options options;
  mutable std::mutex mu;
  std::map<std::string, ModelAccount> accounts;  // by username text
  std::set<TransportKey> refused;
  std::map<ChallengeId, Challenge> challenges;
  std::vector<SessionEntry> sessions;
  std::vector<ModelRecovery> recoveries;
  // Adds waiting for an answer, (from, to) by username text, with their time.
  std::map<std::pair<std::string, std::string>, std::int64_t> adds;
  // Connected pairs, each stored both ways, with the time they were connected.
  std::map<std::pair<std::string, std::string>, std::int64_t> links;
  struct Invite {
    InviteId id;
    InviteToken token;
    std::string owner;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
  };
  std::vector<Invite> invite_list;  // open ones
  // Each account's published address.
  std::map<std::string, api::PeerAddr> published;
  // Each account's event stream (a later one replaces an earlier one).
  std::map<std::string, std::shared_ptr<EventSocket>> streams;

  // Sends the event to the account's stream, if it has one.
  void push(const std::string& name, const std::string& json) {
    const auto it = streams.find(name);
    if (it != streams.end() && !it->second->ended()) it->second->send_text(json);
  }
  bool streaming(const std::string& name) const {
    const auto it = streams.find(name);
    return it != streams.end() && !it->second->ended();
  }
  std::vector<std::string> contacts_of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [pair, since] : links) {
      if (pair.first == name) out.push_back(pair.second);
    }
    return out;
  }
  // The address the account's contacts are shown, when it published one.
  std::optional<api::PeerAddr> shown_address(const ModelAccount& a) const {
    const auto it = published.find(a.username.text());
    if (it == published.end()) return std::nullopt;
    return a.shown_addr ? *a.shown_addr : it->second;
  }
  std::string online_json(const ModelAccount& a) const {
    const api::PeerAddr addr = shown_address(a).value_or(api::PeerAddr{a.cert.transport_key, std::nullopt, {}});
    return R"({"type":"contact_online","device_key":")" + a.cert.device_key.to_base64() + R"(","addr":)" +
           api::write_json(addr) + "}";
  }

  // A new event stream of the request's session: the old one of the account is closed
  // 4009, the caller gets the presence snapshot of its contacts, they get contact_online.
  // The account whose stream it is (none when refused).
  std::optional<std::string> stream_opened(const RecordedRequest& r, const std::shared_ptr<EventSocket>& socket) {
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) {
      socket->send(WsFrame::close(4001, "no session"));
      return std::nullopt;
    }
    const std::string name = me->username.text();
    if (auto it = streams.find(name); it != streams.end() && !it->second->ended()) {
      it->second->send(WsFrame::close(4009, "replaced"));
    }
    streams[name] = socket;
    std::string list = "[";
    for (const auto& other : contacts_of(name)) {
      const auto* o = by_name(*Username::parse(other));
      if (o == nullptr) continue;
      api::PresenceResponse p = presence_of(*o);
      if (list.size() > 1) list += ",";
      list += api::write_json(p);
      push(other, online_json(*me));
    }
    socket->send_text(event_json("presence_snapshot", "contacts", list + "]"));
    return name;
  }

  // The account's stream ended: unless a later one replaced it, the device is offline,
  // its published address forgotten and its contacts told.
  void stream_ended(const std::string& name, const std::weak_ptr<EventSocket>& ended) {
    std::lock_guard lk(mu);
    const auto it = streams.find(name);
    if (it == streams.end() || it->second != ended.lock()) return;
    streams.erase(it);
    published.erase(name);
    const auto* me = by_name(*Username::parse(name));
    if (me == nullptr) return;
    const std::string offline =
        R"({"type":"contact_offline","device_key":")" + me->cert.device_key.to_base64() + R"("})";
    for (const auto& other : contacts_of(name)) push(other, offline);
  }

  std::int64_t now() const { return options.clock->unix_seconds(); }

  // The challenge of that kind, used up; none when unknown, used or expired.
  std::optional<Challenge> take(const ChallengeId& id, ChallengeKind kind) {
    auto it = challenges.find(id);
    if (it == challenges.end() || it->second.kind != kind) return std::nullopt;
    Challenge c = std::move(it->second);
    challenges.erase(it);
    if (c.expires_at <= now()) return std::nullopt;
    return c;
  }

  api::ChallengeResponse issue(Challenge c) {
    c.nonce = random_value<Nonce>();
    c.expires_at = now() + options.challenge_ttl;
    const ChallengeId id = random_value<ChallengeId>();
    api::ChallengeResponse out{id, c.nonce, c.expires_at};
    challenges.emplace(id, std::move(c));
    return out;
  }

  api::SessionResponse open_session(const ModelAccount& a) {
    SessionEntry e{random_value<SessionToken>(), a.username, now() + options.session_ttl, false};
    sessions.push_back(e);
    return {e.token, e.expires_at, a.username, a.cert};
  }

  ModelAccount* by_name(const Username& name) {
    auto it = accounts.find(name.text());
    return it == accounts.end() ? nullptr : &it->second;
  }

  // ---- routes ----

  Reply login_challenge(const RecordedRequest& r) {
    auto req = body_of<api::LoginChallengeRequest>(r);
    if (!req) return bad_request("not a login challenge request");
    std::lock_guard lk(mu);
    Challenge c;
    c.kind = ChallengeKind::Login;
    c.transport_key = req->transport_key;
    return Reply::record(200, issue(std::move(c)));
  }

  Reply login(const RecordedRequest& r) {
    auto req = body_of<api::LoginRequest>(r);
    if (!req) return bad_request("not a login request");
    std::lock_guard lk(mu);
    auto c = take(req->challenge_id, ChallengeKind::Login);
    if (!c) return expired();
    if (c->transport_key != req->transport_key) return unauthorized("the challenge is for another key");
    if (!verify_login(c->nonce, req->transport_key, req->signature)) return unauthorized("bad login proof");
    if (refused.contains(req->transport_key)) return unauthorized("device refused");
    for (auto& [name, a] : accounts) {
      if (std::find(a.login_keys.begin(), a.login_keys.end(), req->transport_key) != a.login_keys.end()) {
        return Reply::record(200, open_session(a));
      }
      if (a.rotation && a.rotation->transport_key == req->transport_key) {
        a.cert = *a.rotation;
        a.login_keys = {a.cert.transport_key};
        a.rotation.reset();
        return Reply::record(200, open_session(a));
      }
    }
    return unauthorized("unknown device");
  }

  Reply register_challenge(const RecordedRequest& r, ChallengeKind kind) {
    auto req = body_of<api::RegisterChallengeRequest>(r);
    if (!req) return bad_request("not a challenge request");
    std::lock_guard lk(mu);
    const bool taken = by_name(req->username) != nullptr;
    if (kind == ChallengeKind::Register && taken) {
      return Reply::error(409, api::ApiErrorCode::Conflict, "username taken");
    }
    if (kind == ChallengeKind::Recover && !taken) {
      return Reply::error(404, api::ApiErrorCode::NotFound, "no such username");
    }
    Challenge c;
    c.kind = kind;
    c.username = req->username;
    c.device_key = req->device_key;
    return Reply::record(200, issue(std::move(c)));
  }

  // The checks a registration and a recovery share; an answer when they fail.
  std::optional<Reply> check_signed(const Challenge& c, const Username& name, const DeviceCert& cert,
                                    const EcdsaSignature& proof) {
    if (c.username != name) return bad_request("the challenge is for another username");
    if (cert.device_key != c.device_key) return bad_request("the certificate is for another device key");
    if (cert.generation != 1) return bad_request("a new certificate has generation 1");
    if (!verify_registration(c.nonce, name, cert, proof)) return bad_request("bad registration proof");
    return std::nullopt;
  }

  Reply register_device(const RecordedRequest& r) {
    auto req = body_of<api::RegisterRequest>(r);
    if (!req) return bad_request("not a registration request");
    std::lock_guard lk(mu);
    auto c = take(req->challenge_id, ChallengeKind::Register);
    if (!c) return expired();
    if (auto refusal = check_signed(*c, req->username, req->cert, req->proof)) return std::move(*refusal);
    if (by_name(req->username) != nullptr) return Reply::error(409, api::ApiErrorCode::Conflict, "username taken");
    ModelAccount a{req->username, req->cert, {req->cert.transport_key}, std::nullopt, options.new_status, std::nullopt, std::nullopt};
    auto& stored = accounts.emplace(req->username.text(), std::move(a)).first->second;
    return Reply::record(200, open_session(stored));
  }

  Reply recover(const RecordedRequest& r) {
    auto req = body_of<api::RecoverRequest>(r);
    if (!req) return bad_request("not a recovery request");
    std::lock_guard lk(mu);
    auto c = take(req->challenge_id, ChallengeKind::Recover);
    if (!c) return expired();
    if (auto refusal = check_signed(*c, req->username, req->cert, req->proof)) return std::move(*refusal);
    if (by_name(req->username) == nullptr) return Reply::error(404, api::ApiErrorCode::NotFound, "no such username");
    ModelRecovery rec{random_value<RecoveryId>(), random_value<RecoveryToken>(), req->username, req->cert,
                      api::RecoveryStatus::Pending, req->device};
    recoveries.push_back(rec);
    return Reply::record(200, api::RecoverResponse{rec.id, rec.token, now() + options.challenge_ttl});
  }

  ModelRecovery* claimed(const api::RecoverClaim& claim) {
    for (auto& rec : recoveries) {
      if (rec.id == claim.recovery_id && rec.token == claim.token) return &rec;
    }
    return nullptr;
  }

  Reply recover_status(const RecordedRequest& r) {
    auto claim = body_of<api::RecoverClaim>(r);
    if (!claim) return bad_request("not a recovery claim");
    std::lock_guard lk(mu);
    auto* rec = claimed(*claim);
    if (rec == nullptr) return Reply::error(404, api::ApiErrorCode::NotFound, "no such recovery");
    return Reply::record(200, api::RecoverStatusResponse{rec->status});
  }

  Reply recover_cancel(const RecordedRequest& r) {
    auto claim = body_of<api::RecoverClaim>(r);
    if (!claim) return bad_request("not a recovery claim");
    std::lock_guard lk(mu);
    auto* rec = claimed(*claim);
    if (rec == nullptr) return Reply::error(404, api::ApiErrorCode::NotFound, "no such recovery");
    // A decision already made stands.
    if (rec->status == api::RecoveryStatus::Pending) rec->status = api::RecoveryStatus::Closed;
    return Reply::empty(204);
  }

  // The session of a request's bearer token: the account's name, or the refusal.
  std::optional<Reply> refuse_session(const RecordedRequest& r) {
    const auto header = r.header("authorization");
    if (!header || !header->starts_with("Bearer ")) return unauthorized("no session");
    auto token = SessionToken::from_base64(std::string_view(*header).substr(7));
    if (!token) return unauthorized("no session");
    std::lock_guard lk(mu);
    for (const auto& e : sessions) {
      if (e.token != *token) continue;
      if (e.revoked) return unauthorized("session revoked");
      if (e.expires_at <= now()) return unauthorized("session expired");
      return std::nullopt;
    }
    return unauthorized("no such session");
  }

  // The account of the request's session (the authorizer let it through).
  ModelAccount* caller(const RecordedRequest& r) {
    const auto header = r.header("authorization");
    if (!header || !header->starts_with("Bearer ")) return nullptr;
    auto token = SessionToken::from_base64(std::string_view(*header).substr(7));
    if (!token) return nullptr;
    for (const auto& e : sessions) {
      if (e.token == *token) return by_name(e.username);
    }
    return nullptr;
  }

  api::Contact contact_of(const ModelAccount& a, std::int64_t since) const {
    const DeviceCert& cert = a.shown ? *a.shown : a.cert;
    return {a.username, a.cert.device_key, cert, since};
  }

  void connect(const std::string& a, const std::string& b) {
    links[{a, b}] = now();
    links[{b, a}] = now();
    adds.erase({a, b});
    adds.erase({b, a});
    const auto* x = by_name(*Username::parse(a));
    const auto* y = by_name(*Username::parse(b));
    if (x != nullptr && y != nullptr) {
      push(a, event_json("contact_connected", "contact", api::write_json(contact_of(*y, now()))));
      push(b, event_json("contact_connected", "contact", api::write_json(contact_of(*x, now()))));
      // Each hears at once of the other's published presence, as it would at the other's
      // next publish.
      if (shown_address(*y)) push(a, online_json(*y));
      if (shown_address(*x)) push(b, online_json(*x));
    }
  }

  Reply add_contact(const RecordedRequest& r) {
    auto req = body_of<api::AddContactRequest>(r);
    if (!req) return bad_request("not an add request");
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    auto* other = by_name(req->username);
    if (other == nullptr) return Reply::error(404, api::ApiErrorCode::NotFound, "no such username");
    if (other == me) return bad_request("that is you");
    const std::string a = me->username.text();
    const std::string b = other->username.text();
    if (!links.contains({a, b})) {
      if (!adds.contains({b, a})) {
        adds.emplace(std::pair{a, b}, now());
        return Reply::record(200, api::AddContactResponse{api::ContactState::Waiting, std::nullopt});
      }
      connect(a, b);
    }
    return Reply::record(200, api::AddContactResponse{api::ContactState::Connected, contact_of(*other, links[{a, b}])});
  }

  Reply remove_contact(const RecordedRequest& r) {
    auto req = body_of<api::RemoveContactRequest>(r);
    if (!req) return bad_request("not a remove request");
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    const std::string a = me->username.text();
    const std::string b = req->username.text();
    const bool were = links.erase({a, b}) > 0;
    links.erase({b, a});
    adds.erase({a, b});
    if (were) push(b, event_json("contact_removed", "device_key", '"' + me->cert.device_key.to_base64() + '"'));
    return Reply::empty(204);
  }

  Reply list_contacts(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    const std::string a = me->username.text();
    api::ContactList out;
    for (const auto& [pair, since] : links) {
      if (pair.first != a) continue;
      if (const auto* other = by_name(*Username::parse(pair.second))) out.contacts.push_back(contact_of(*other, since));
    }
    for (const auto& [pair, since] : adds) {
      if (pair.first == a) out.waiting.push_back({*Username::parse(pair.second), since});
    }
    return Reply::record(200, out);
  }

  api::PresenceResponse presence_of(const ModelAccount& a) const {
    const auto addr = shown_address(a);
    const bool online = streaming(a.username.text()) || addr.has_value();
    return {a.cert.device_key, online, addr};
  }

  Reply publish(const RecordedRequest& r) {
    auto req = body_of<api::PublishPresenceRequest>(r);
    if (!req) return bad_request("not a presence request");
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    published[me->username.text()] = req->addr;
    for (const auto& other : contacts_of(me->username.text())) push(other, online_json(*me));
    return Reply::empty(204);
  }

  Reply presence(const RecordedRequest& r, const Params& p) {
    auto key = DeviceKey::from_base64(p.at("device_key"));
    if (!key) return bad_request("not a device key");
    std::lock_guard lk(mu);
    if (caller(r) == nullptr) return unauthorized("no such session");
    for (const auto& [name, a] : accounts) {
      if (a.cert.device_key == *key) return Reply::record(200, presence_of(a));
    }
    return Reply::record(200, api::PresenceResponse{*key, false, std::nullopt});
  }

  Reply create_invite(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    if (!r.body.empty()) return bad_request("an invite is made without a body");
    Invite inv{random_value<InviteId>(), random_value<InviteToken>(), me->username.text(), now(), now() + 7 * 86400};
    invite_list.push_back(inv);
    const std::string code = inv.token.to_base64();
    return Reply::record(200, api::CreateInviteResponse{inv.id, inv.token, inv.expires_at,
                                                        "https://kivo.test/i/" + code, "kivo://i/" + code});
  }

  Reply list_invites(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    api::InviteList out;
    for (const auto& inv : invite_list) {
      if (inv.owner == me->username.text()) out.invites.push_back({inv.id, inv.created_at, inv.expires_at});
    }
    return Reply::record(200, out);
  }

  Reply cancel_invite(const RecordedRequest& r, const Params& p) {
    auto id = InviteId::from_base64(p.at("invite_id"));
    if (!id) return bad_request("not an invite id");
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    const auto it = std::find_if(invite_list.begin(), invite_list.end(), [&](const Invite& inv) {
      return inv.id == *id && inv.owner == me->username.text();
    });
    if (it == invite_list.end()) return Reply::error(404, api::ApiErrorCode::NotFound, "no such invite");
    invite_list.erase(it);
    return Reply::empty(204);
  }

  // The open invite of the request's token; none when unknown or expired.
  std::vector<Invite>::iterator invite_of(const RecordedRequest& r) {
    auto req = body_of<api::InviteTokenRequest>(r);
    if (!req) return invite_list.end();
    return std::find_if(invite_list.begin(), invite_list.end(), [&](const Invite& inv) {
      return inv.token == req->token && inv.expires_at > now();
    });
  }

  Reply preview_invite(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    const auto it = invite_of(r);
    if (it == invite_list.end()) return Reply::error(404, api::ApiErrorCode::NotFound, "no such invite");
    const auto* owner = by_name(*Username::parse(it->owner));
    if (owner == nullptr) return Reply::error(404, api::ApiErrorCode::NotFound, "no such invite");
    const api::Contact c = contact_of(*owner, 0);
    return Reply::record(200, api::InvitePreview{c.username, c.device_key, c.cert});
  }

  Reply accept_invite(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    auto* me = caller(r);
    if (me == nullptr) return unauthorized("no such session");
    const auto it = invite_of(r);
    if (it == invite_list.end()) return Reply::error(404, api::ApiErrorCode::NotFound, "no such invite");
    const std::string owner_name = it->owner;
    if (owner_name == me->username.text()) return bad_request("your own invite");
    const auto* owner = by_name(*Username::parse(owner_name));
    if (owner == nullptr) return Reply::error(404, api::ApiErrorCode::NotFound, "no such invite");
    invite_list.erase(it);
    connect(me->username.text(), owner_name);
    return Reply::record(200, api::AcceptInviteResponse{contact_of(*owner, now())});
  }

  Reply me(const RecordedRequest& r) {
    const auto header = r.header("authorization");
    auto token = SessionToken::from_base64(std::string_view(*header).substr(7));
    std::lock_guard lk(mu);
    for (const auto& e : sessions) {
      if (e.token != *token) continue;
      const auto* a = by_name(e.username);
      if (a == nullptr) return Reply::error(404, api::ApiErrorCode::NotFound, "no such account");
      return Reply::record(200, api::MeResponse{a->username, a->status});
    }
    return unauthorized("no such session");
  }
};

AccountModel::AccountModel(AccountServer& server, Options options)
    : server_(server), s_(std::make_shared<State>()) {
  s_->options = std::move(options);
  auto s = s_;
  server_.route("POST", "/v1/login/challenge", [s](RecordedRequest& r, const Params&) { return s->login_challenge(r); });
  server_.route("POST", "/v1/login", [s](RecordedRequest& r, const Params&) { return s->login(r); });
  server_.route("POST", "/v1/register/challenge",
                [s](RecordedRequest& r, const Params&) { return s->register_challenge(r, ChallengeKind::Register); });
  server_.route("POST", "/v1/register", [s](RecordedRequest& r, const Params&) { return s->register_device(r); });
  server_.route("POST", "/v1/recover/challenge",
                [s](RecordedRequest& r, const Params&) { return s->register_challenge(r, ChallengeKind::Recover); });
  server_.route("POST", "/v1/recover", [s](RecordedRequest& r, const Params&) { return s->recover(r); });
  server_.route("POST", "/v1/recover/status", [s](RecordedRequest& r, const Params&) { return s->recover_status(r); });
  server_.route("POST", "/v1/recover/cancel", [s](RecordedRequest& r, const Params&) { return s->recover_cancel(r); });
  server_.route("GET", "/v1/me", [s](RecordedRequest& r, const Params&) { return s->me(r); }, RouteAuth::Session);
  const auto session = RouteAuth::Session;
  server_.route("POST", "/v1/contacts", [s](RecordedRequest& r, const Params&) { return s->add_contact(r); }, session);
  server_.route("POST", "/v1/contacts/remove", [s](RecordedRequest& r, const Params&) { return s->remove_contact(r); },
                session);
  server_.route("GET", "/v1/contacts", [s](RecordedRequest& r, const Params&) { return s->list_contacts(r); }, session);
  server_.route("PUT", "/v1/presence", [s](RecordedRequest& r, const Params&) { return s->publish(r); }, session);
  server_.route("GET", "/v1/presence/{device_key}",
                [s](RecordedRequest& r, const Params& p) { return s->presence(r, p); }, session);
  server_.route("POST", "/v1/invites", [s](RecordedRequest& r, const Params&) { return s->create_invite(r); }, session);
  server_.route("GET", "/v1/invites", [s](RecordedRequest& r, const Params&) { return s->list_invites(r); }, session);
  server_.route("DELETE", "/v1/invites/{invite_id}",
                [s](RecordedRequest& r, const Params& p) { return s->cancel_invite(r, p); }, session);
  server_.route("POST", "/v1/invites/preview", [s](RecordedRequest& r, const Params&) { return s->preview_invite(r); },
                session);
  server_.route("POST", "/v1/invites/accept", [s](RecordedRequest& r, const Params&) { return s->accept_invite(r); },
                session);
  server_.on_events([s](const RecordedRequest& r, const std::shared_ptr<EventSocket>& socket) {
    auto account = s->stream_opened(r, socket);
    if (!account) return;
    socket->on_end([weak = std::weak_ptr<State>(s), name = std::move(*account), ended = std::weak_ptr<EventSocket>(socket)] {
      if (auto state = weak.lock()) state->stream_ended(name, ended);
    });
  });
  server_.set_authorizer([s](const RecordedRequest& r) { return s->refuse_session(r); });
}

void AccountModel::add_account(const Username& name, const DeviceCert& cert, api::AccountStatus status) {
  std::lock_guard lk(s_->mu);
  s_->accounts.insert_or_assign(name.text(), ModelAccount{name, cert, {cert.transport_key}, std::nullopt, status, std::nullopt, std::nullopt});
}

std::optional<ModelAccount> AccountModel::account(const Username& name) const {
  std::lock_guard lk(s_->mu);
  const auto it = s_->accounts.find(name.text());
  if (it == s_->accounts.end()) return std::nullopt;
  return it->second;
}

void AccountModel::set_status(const Username& name, api::AccountStatus status) {
  std::lock_guard lk(s_->mu);
  if (auto* a = s_->by_name(name)) {
    a->status = status;
    s_->push(name.text(), event_json("account_status", "status", status_text(status)));
  }
}

void AccountModel::refuse_key(const TransportKey& key) {
  std::lock_guard lk(s_->mu);
  s_->refused.insert(key);
}

void AccountModel::keep_rotation(const Username& name, const DeviceCert& cert) {
  std::lock_guard lk(s_->mu);
  if (auto* a = s_->by_name(name)) a->rotation = cert;
}

void AccountModel::report_cert(const Username& name, const DeviceCert& cert) {
  std::lock_guard lk(s_->mu);
  if (auto* a = s_->by_name(name)) {
    const bool rotated = a->cert.device_key == cert.device_key && a->cert != cert;
    a->cert = cert;
    if (rotated) {
      for (const auto& other : s_->contacts_of(name.text())) {
        s_->push(other, event_json("contact_cert_rotated", "cert", api::write_json(cert)));
      }
    }
  }
}

void AccountModel::move_device(const Username& name, const DeviceCert& cert) {
  std::lock_guard lk(s_->mu);
  if (auto* a = s_->by_name(name)) {
    a->cert = cert;
    a->login_keys = {cert.transport_key};
    a->rotation.reset();
    a->shown.reset();
  }
}

void AccountModel::show_cert(const Username& name, std::optional<DeviceCert> cert) {
  std::lock_guard lk(s_->mu);
  if (auto* a = s_->by_name(name)) a->shown = std::move(cert);
}

void AccountModel::show_address(const Username& name, std::optional<api::PeerAddr> addr) {
  std::lock_guard lk(s_->mu);
  if (auto* a = s_->by_name(name)) a->shown_addr = std::move(addr);
}

bool AccountModel::connected(const Username& a, const Username& b) const {
  std::lock_guard lk(s_->mu);
  return s_->links.contains({a.text(), b.text()});
}

std::optional<api::PeerAddr> AccountModel::published(const Username& name) const {
  std::lock_guard lk(s_->mu);
  const auto it = s_->published.find(name.text());
  if (it == s_->published.end()) return std::nullopt;
  return it->second;
}

std::optional<DeviceKey> AccountModel::View::device_of(const RecordedRequest& r) const {
  std::lock_guard lk(s_->mu);
  const auto* a = s_->caller(r);
  if (a == nullptr) return std::nullopt;
  return a->cert.device_key;
}

bool AccountModel::View::push_to(const DeviceKey& device, const std::string& json) const {
  std::lock_guard lk(s_->mu);
  for (const auto& [name, a] : s_->accounts) {
    if (a.cert.device_key != device) continue;
    if (!s_->streaming(name)) return false;
    s_->push(name, json);
    return true;
  }
  return false;
}

std::vector<api::InviteSummary> AccountModel::invites(const Username& owner) const {
  std::lock_guard lk(s_->mu);
  std::vector<api::InviteSummary> out;
  for (const auto& inv : s_->invite_list) {
    if (inv.owner == owner.text()) out.push_back({inv.id, inv.created_at, inv.expires_at});
  }
  return out;
}

void AccountModel::expire_session(const SessionToken& token) {
  std::lock_guard lk(s_->mu);
  for (auto& e : s_->sessions) {
    if (e.token == token) e.expires_at = s_->now();
  }
}

void AccountModel::revoke_sessions() {
  std::lock_guard lk(s_->mu);
  for (auto& e : s_->sessions) e.revoked = true;
  for (auto& [name, socket] : s_->streams) {
    if (!socket->ended()) socket->send(WsFrame::close(4001, "session revoked"));
  }
}

std::vector<SessionToken> AccountModel::sessions() const {
  std::lock_guard lk(s_->mu);
  std::vector<SessionToken> out;
  for (const auto& e : s_->sessions) out.push_back(e.token);
  return out;
}

void AccountModel::expire_challenges() {
  std::lock_guard lk(s_->mu);
  for (auto& [id, c] : s_->challenges) c.expires_at = s_->now();
}

std::vector<ModelRecovery> AccountModel::recoveries() const {
  std::lock_guard lk(s_->mu);
  return s_->recoveries;
}

void AccountModel::decide_recovery(const RecoveryId& id, api::RecoveryStatus status, bool move_name) {
  std::lock_guard lk(s_->mu);
  for (auto& rec : s_->recoveries) {
    if (rec.id != id) continue;
    rec.status = status;
    if (status == api::RecoveryStatus::Approved && move_name) {
      if (auto* a = s_->by_name(rec.username)) {
        a->cert = rec.cert;
        a->login_keys = {rec.cert.transport_key};
        a->rotation.reset();
      }
    }
  }
}

void AccountModel::not_approved_once(const std::string& method, const std::string& path) {
  server_.script(method, path, {Step::answer(Reply::error(403, api::ApiErrorCode::NotApproved, "not approved"))});
}

void AccountModel::lose_answer_once(const std::string& method, const std::string& path) {
  server_.script(method, path, {Step::route_then_close()});
}

}  // namespace kivo::testing
