/*
 * Turns libsecret's asynchronous calls into blocking ones with a deadline and builds read, write
 * and remove on them. Each operation first calls State::reach(), which checks who owns the
 * service's bus name and reopens the proxy if that changed, then runs its libsecret call through
 * runBy(). When the outcome hints at a locked collection, unlockDefault() is asked and the call
 * may run a second time. State holds the private main context, the proxy and the schema, and its
 * members are shared without a lock, so calls must not overlap.
 */
#include "kivo-platform-keys/vault/keyring_vault.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kivo::platform_keys {

namespace keyring_vault {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

VaultError lockedError() { return VaultError{QStringLiteral("the keyring is locked"), VaultFault::locked}; }

// Carries the result from the callback to the waiting loop in runBy(); a non-null result is what
// ends that loop.
struct Pending {
  GAsyncResult* result = nullptr;
};

void onReady(GObject*, GAsyncResult* result, gpointer data) {
  // GLib drops its own reference after the callback returns, so one is taken here; runBy()
  // releases it after finish.
  static_cast<Pending*>(data)->result = static_cast<GAsyncResult*>(g_object_ref(result));
}

gboolean onDeadline(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  // One shot: cancelling once is enough, and runBy() still holds its own reference to the source.
  return G_SOURCE_REMOVE;
}

// Frees the error on every return path of runBy(), after its message has been copied into the
// VaultError.
struct GErrorOwner {
  GError* error = nullptr;
  GErrorOwner() = default;
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  ~GErrorOwner() {
    if (error) g_error_free(error);
  }
};

// The fault of a failed call that our deadline did not end.
VaultFault faultOf(const GError* e) {
  return g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ? VaultFault::locked : VaultFault::failed;
}

// Runs one asynchronous GLib call to its end on `context`, cancelled when `by` passes.
// `start(cancellable, callback, data)` begins it; `finish(result, error)` takes its
// outcome; `fault(error)` names the kind of a failure. A call our deadline cancelled reads
// as "did not answer in time"; a locked collection as "the keyring is locked".
template <class Start, class Finish, class Fault = VaultFault (*)(const GError*)>
auto runBy(GMainContext* context, Deadline by, Start start, Finish finish, Fault fault = faultOf) {
  // GLib delivers an asynchronous callback to the context that was the thread's default when the
  // call began. The push must therefore come before `start`, or the loop below would wait on a
  // context that never gets the result.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  // Rounded up so that the timer does not fire early: 0.4 ms left becomes 1 ms. A deadline already
  // past gives a negative count, clamped to 0, and the call is cancelled as soon as the loop runs.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - std::chrono::steady_clock::now()).count();
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::clamp<decltype(left)>(left, 0, G_MAXINT)));
  g_source_set_callback(timer, onDeadline, cancellable, nullptr);
  g_source_attach(timer, context);

  Pending pending;
  // `pending` lives on this stack frame, so the function may not return before the callback has
  // run. Even a cancelled call is waited for until it reports.
  start(cancellable, &onReady, &pending);
  while (!pending.result) g_main_context_iteration(context, TRUE);
  // The timer holds a bare pointer to the cancellable, so it has to go before the cancellable is
  // released, and before the clean-up iterations below could fire it.
  g_source_destroy(timer);
  g_source_unref(timer);

  GErrorOwner error;
  auto value = finish(pending.result, &error.error);
  g_object_unref(pending.result);
  // Read before the reference is dropped. It matters only together with an error: a call that
  // succeeded just as the deadline passed still returns its value.
  const bool late = g_cancellable_is_cancelled(cancellable);
  g_object_unref(cancellable);
  // What libsecret left queued on the context (its own clean-up) runs now.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);

  using Out = VaultResult<decltype(value)>;
  if (error.error) {
    // Checked before `fault`, so a timeout never goes through the caller's mapping and cannot come
    // out as absent or locked by it.
    if (late) return Out(std::unexpect, VaultError{QStringLiteral("the keyring did not answer in time")});
    const VaultFault f = fault(error.error);
    if (f == VaultFault::locked) return Out(std::unexpect, lockedError());
    return Out(std::unexpect, VaultError{QString::fromUtf8(error.error->message), f});
  }
  return Out(std::move(value));
}

// Owns the attribute table that searches, stores and clears match on. The table keeps its own
// copies of the strings, so the temporary UTF-8 account may end with the constructor.
struct Attributes {
  GHashTable* table;
  Attributes(const SecretSchema* schema, const QByteArray& service, const QString& account)
      : table(secret_attributes_build(schema, "service", service.constData(), "account",
                                      account.toUtf8().constData(), nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

// One call to the bus daemon itself; a name without an owner is the fault absent.
VaultResult<GVariant*> busCall(GMainContext* context, GDBusConnection* bus, const char* method, GVariant* args,
                               const GVariantType* reply, Deadline by) {
  return runBy(
      context, by,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
                               reply, G_DBUS_CALL_FLAGS_NONE, -1, c, cb, d);
      },
      [&](GAsyncResult* r, GError** e) { return g_dbus_connection_call_finish(bus, r, e); },
      [](const GError* e) {
        // Only GetNameOwner can sensibly raise this error; serviceOwner() takes it as a cue to
        // look for a startable service, not as the final answer.
        return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ? VaultFault::absent : VaultFault::failed;
      });
}

// The current owner of the Secret Service's name: empty while nobody owns it but the bus
// can start it; the fault absent when there is no session bus or no service to start.
VaultResult<QByteArray> serviceOwner(GMainContext* context, Deadline by) {
  // Any error in getting the bus counts as absent, which is what lets KeyVault fall back to files
  // on a machine without a session bus.
  auto bus = runBy(
      context, by, [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, d); },
      [](GAsyncResult* r, GError** e) { return g_bus_get_finish(r, e); }, [](const GError*) { return VaultFault::absent; });
  if (!bus) return std::unexpected(bus.error());
  GDBusConnection* connection = *bus;
  VaultResult<QByteArray> out = QByteArray();
  // Asks the bus daemon, not the service, so the question neither starts the keyring nor waits on
  // one that hangs. An owner is a unique name such as ":1.42".
  auto owner = busCall(context, connection, "GetNameOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"), by);
  if (owner) {
    const gchar* name = nullptr;
    // `name` points into the reply, so it is copied into `out` before the reply is released.
    g_variant_get(*owner, "(&s)", &name);
    out = QByteArray(name);
    g_variant_unref(*owner);
  } else if (owner.error().fault != VaultFault::absent) {
    out = std::unexpected(owner.error());
  } else {
    auto names = busCall(context, connection, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), by);
    if (!names) {
      out = std::unexpected(names.error());
    } else {
      // "^a&s" allocates only the array; its strings belong to the reply. Hence g_free for the
      // list, and the comparison before the reply is released.
      const gchar** list = nullptr;
      g_variant_get(*names, "(^a&s)", &list);
      bool startable = false;
      for (const gchar** n = list; n && *n; ++n) startable = startable || std::strcmp(*n, kBusName) == 0;
      g_free(list);
      g_variant_unref(*names);
      if (!startable) out = std::unexpected(VaultError{QStringLiteral("no keyring service on the session bus"), VaultFault::absent});
    }
  }
  g_object_unref(connection);
  return out;
}

// `open` means no unlocking was needed, `unlocked` that this call opened the collection, so a
// retry can now give another outcome, and `locked` that it stayed shut.
enum class Lock { open, unlocked, locked };

// The default collection: open when there is none or it is not locked; otherwise the
// service is asked to unlock it (its prompt), and the answer says whether it did.
VaultResult<Lock> unlockDefault(GMainContext* context, SecretService* service, Deadline by) {
  auto found = runBy(
      context, by,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
      },
      [](GAsyncResult* r, GError** e) { return secret_collection_for_alias_finish(r, e); });
  if (!found) return std::unexpected(found.error());
  SecretCollection* collection = *found;
  // A null collection without an error means that the default alias points to nothing, so there is
  // nothing to unlock.
  if (!collection) return Lock::open;
  if (!secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return Lock::open;
  }
  // A one-element list on the stack, without a reference of its own: runBy() returns only when the
  // call has ended, and `collection` is released after that.
  GList one{collection, nullptr, nullptr};
  auto unlocked = runBy(
      context, by, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_unlock(service, &one, c, cb, d); },
      [&](GAsyncResult* r, GError** e) { return secret_service_unlock_finish(service, r, nullptr, e); });
  g_object_unref(collection);
  if (!unlocked) return std::unexpected(unlocked.error());
  // The call gives the number of objects unlocked: 1 for this collection, 0 when it stays locked.
  return *unlocked > 0 ? Lock::unlocked : Lock::locked;
}

// The first item of the search that has its secret; locked when items were found but none
// gave its secret.
VaultResult<std::optional<QByteArray>> search(GMainContext* context, SecretService* service, GHashTable* attributes,
                                              Deadline by) {
  auto items = runBy(
      context, by,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        // SECRET_SEARCH_ALL asks for every match; without it a single locked match could hide
        // another one that is readable.
        secret_service_search(service, nullptr, attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                             SECRET_SEARCH_LOAD_SECRETS),
                              c, cb, data);
      },
      [&](GAsyncResult* r, GError** e) { return secret_service_search_finish(service, r, e); });
  if (!items) return std::unexpected(items.error());
  GList* list = *items;
  VaultResult<std::optional<QByteArray>> out = std::optional<QByteArray>{};
  // Starts from the locked error and is overwritten by the first readable secret. With two items,
  // the first locked and the second open, the second's bytes are returned; an empty list leaves an
  // empty optional, meaning not found.
  if (list) out = std::unexpected(lockedError());
  for (GList* l = list; l; l = l->next) {
    // An item whose secret did not load stayed locked, whatever its cached flag says.
    auto* item = static_cast<SecretItem*>(l->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length is passed explicitly because the value is binary and may contain zero bytes.
    out = std::optional<QByteArray>(QByteArray(bytes, static_cast<qsizetype>(length)));
    secret_value_unref(value);
    break;
  }
  g_list_free_full(list, g_object_unref);
  return out;
}

}  // namespace
}  // namespace keyring_vault

// Lives on the heap behind state_ and does not move, so pointers into it, such as the schema's
// name, stay good.
struct KeyringVault::State {
  QByteArray service;
  SecretSchema schema{};
  GMainContext* context = g_main_context_new();
  // The service as reached through `owner`, the name's owner when it was opened.
  SecretService* secrets = nullptr;
  QByteArray owner;

  // The service, opened again when the name's owner changed since.
  VaultResult<SecretService*> reach(Deadline by) {
    using namespace keyring_vault;
    auto now = serviceOwner(context, by);
    if (!now) return std::unexpected(now.error());
    // An empty `now` means the service is not running, so a kept proxy is of no use and opening a
    // new one follows. If the kept owner is ":1.7" and the bus now says ":1.9", the daemon was
    // replaced and the old proxy is dropped too.
    if (secrets && !now->isEmpty() && *now == owner) return secrets;
    drop();
    auto opened = runBy(
        context, by,
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, d);
        },
        [](GAsyncResult* r, GError** e) { return secret_service_open_finish(r, e); });
    if (!opened) return std::unexpected(opened.error());
    secrets = *opened;
    // Taken from the new proxy and not from `now`, which is empty if the service was started only
    // by this opening. With no name the owner stays empty, and the next call reopens.
    gchar* name = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(secrets));
    owner = name ? QByteArray(name) : QByteArray();
    g_free(name);
    return secrets;
  }

  // Releases the proxy with the private context as the thread's default and runs what that queues
  // there, so no clean-up is left for another loop. Does nothing when no service is open.
  void drop() {
    if (!secrets) return;
    g_main_context_push_thread_default(context);
    g_object_unref(std::exchange(secrets, nullptr));
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

KeyringVault::KeyringVault(QString serviceName) : state_(std::make_unique<State>()) {
  state_->service = serviceName.toUtf8();
  SecretSchema& s = state_->schema;
  // The schema borrows this pointer, so `service` must not change after the constructor.
  s.name = state_->service.constData();
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // The entry with a null name ends the attribute list.
  s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

KeyringVault::~KeyringVault() {
  // Needs the context, so it comes before the context's last reference is dropped.
  state_->drop();
  g_main_context_unref(state_->context);
}

// `by` is a point in time, not a duration, so reaching the service, searching, unlocking and
// searching again all share the one deadline.
VaultResult<std::optional<QByteArray>> KeyringVault::read(const QString& account, Deadline by) {
  using namespace keyring_vault;
  auto service = state_->reach(by);
  if (!service) return std::unexpected(service.error());
  const Attributes attributes(&state_->schema, state_->service, account);
  auto found = search(state_->context, *service, attributes.table, by);
  // An error or a found value is final; only an empty result goes on to the lock check.
  if (!found || *found) return found;
  // Nothing: a locked collection may hide its items.
  auto lock = unlockDefault(state_->context, *service, by);
  if (!lock) return std::unexpected(lock.error());
  if (*lock == Lock::locked) return std::unexpected(lockedError());
  if (*lock == Lock::unlocked) return search(state_->context, *service, attributes.table, by);
  return found;
}

// A store updates an item that already has the same service and account in the collection, so
// writing twice leaves one item with the newer value.
VaultResult<void> KeyringVault::write(const QString& account, const QByteArray& data, Deadline by) {
  using namespace keyring_vault;
  auto service = state_->reach(by);
  if (!service) return std::unexpected(service.error());
  const Attributes attributes(&state_->schema, state_->service, account);
  const QByteArray label = state_->service + ' ' + account.toUtf8();
  SecretValue* value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
  // A lambda because the same store may run twice; `value` is kept until both attempts are over.
  auto store = [&] {
    return runBy(
        state_->context, by,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_store(*service, &state_->schema, attributes.table, SECRET_COLLECTION_DEFAULT, label.constData(),
                               value, c, cb, d);
        },
        [&](GAsyncResult* r, GError** e) { return secret_service_store_finish(*service, r, e); });
  };
  auto stored = store();
  if (!stored && stored.error().fault == VaultFault::locked) {
    auto lock = unlockDefault(state_->context, *service, by);
    if (!lock) {
      // An unlock call that failed replaces the first error. If the collection was open or stayed
      // locked, `stored` keeps its locked error and there is no second attempt.
      stored = std::unexpected(lock.error());
    } else if (*lock == Lock::unlocked) {
      stored = store();
    }
  }
  secret_value_unref(value);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(VaultError{QStringLiteral("the keyring did not store the item")});
  return {};
}

// Removing an account that has no item succeeds, provided the default collection is not locked.
VaultResult<void> KeyringVault::remove(const QString& account, Deadline by) {
  using namespace keyring_vault;
  auto service = state_->reach(by);
  if (!service) return std::unexpected(service.error());
  const Attributes attributes(&state_->schema, state_->service, account);
  auto clear = [&] {
    return runBy(
        state_->context, by,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_clear(*service, nullptr, attributes.table, c, cb, d);
        },
        [&](GAsyncResult* r, GError** e) { return secret_service_clear_finish(*service, r, e); });
  };
  auto cleared = clear();
  // The call reports whether it removed something; false without an error may mean no such item or
  // one that is hidden.
  if (cleared && *cleared) return {};
  if (!cleared && cleared.error().fault != VaultFault::locked) return std::unexpected(cleared.error());
  // Nothing removed, or refused as locked: a locked collection may hold the item.
  auto lock = unlockDefault(state_->context, *service, by);
  if (!lock) return std::unexpected(lock.error());
  if (*lock == Lock::locked) return std::unexpected(lockedError());
  // The default collection is open, so "nothing removed" really means no item and counts as done.
  // A refusal as locked must then come from elsewhere and stays an error.
  if (*lock == Lock::open) return cleared ? VaultResult<void>{} : std::unexpected(lockedError());
  // After the unlock the outcome is final: false now means there was no item, so only an error
  // fails the call.
  cleared = clear();
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

}  // namespace kivo::platform_keys
