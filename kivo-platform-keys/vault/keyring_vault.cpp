#include "kivo-platform-keys/vault/keyring_vault.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <utility>

namespace kivo::platform_keys {

struct KeyringVault::Schema {
  SecretSchema schema{};
};

namespace keyring_vault {
namespace {

struct Pending {
  GAsyncResult* result = nullptr;
};

void onReady(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = static_cast<GAsyncResult*>(g_object_ref(result));
}

gboolean onDeadline(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

struct GErrorOwner {
  GError* error = nullptr;
  GErrorOwner() = default;
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  ~GErrorOwner() {
    if (error) g_error_free(error);
  }
};

// Runs one asynchronous libsecret call to its end on a main context of its own, cancelled
// when `by` passes. `start(cancellable, callback, data)` begins it; `finish(result, error)`
// takes its outcome. A call our deadline cancelled reads as "did not answer in time".
template <class Start, class Finish>
auto runBy(Deadline by, Start start, Finish finish) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - std::chrono::steady_clock::now()).count();
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::clamp<decltype(left)>(left, 0, G_MAXINT)));
  g_source_set_callback(timer, onDeadline, cancellable, nullptr);
  g_source_attach(timer, context);

  Pending pending;
  start(cancellable, &onReady, &pending);
  while (!pending.result) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  GErrorOwner error;
  auto value = finish(pending.result, &error.error);
  g_object_unref(pending.result);
  const bool late = g_cancellable_is_cancelled(cancellable);
  g_object_unref(cancellable);
  // What libsecret left queued on the context (its own clean-up) runs before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  using Out = VaultResult<decltype(value)>;
  if (error.error) {
    if (late) return Out(std::unexpect, VaultError{QStringLiteral("the keyring did not answer in time")});
    return Out(std::unexpect, VaultError{QString::fromUtf8(error.error->message)});
  }
  return Out(std::move(value));
}

struct Attributes {
  GHashTable* table;
  Attributes(const SecretSchema* schema, const QByteArray& service, const QString& account)
      : table(secret_attributes_build(schema, "service", service.constData(), "account",
                                      account.toUtf8().constData(), nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

}  // namespace
}  // namespace keyring_vault

KeyringVault::KeyringVault(QString serviceName) : service_(serviceName.toUtf8()), schema_(new Schema) {
  schema_->schema.name = service_.constData();
  schema_->schema.flags = SECRET_SCHEMA_NONE;
  schema_->schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema_->schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema_->schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

KeyringVault::~KeyringVault() { delete schema_; }

VaultResult<std::optional<QByteArray>> KeyringVault::read(const QString& account, Deadline by) {
  using namespace keyring_vault;
  const Attributes attributes(&schema_->schema, service_, account);
  auto items = runBy(
      by,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(nullptr, &schema_->schema, attributes.table,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                             SECRET_SEARCH_LOAD_SECRETS),
                              c, cb, data);
      },
      [](GAsyncResult* r, GError** e) { return secret_service_search_finish(nullptr, r, e); });
  if (!items) return std::unexpected(items.error());
  GList* list = *items;
  VaultResult<std::optional<QByteArray>> out = std::optional<QByteArray>{};
  for (GList* l = list; l; l = l->next) {
    // An item whose secret did not load stayed locked, whatever its cached flag says.
    auto* item = static_cast<SecretItem*>(l->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (!value) {
      out = std::unexpected(VaultError{QStringLiteral("the keyring is locked")});
      break;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    out = std::optional<QByteArray>(QByteArray(bytes, static_cast<qsizetype>(length)));
    secret_value_unref(value);
    break;
  }
  g_list_free_full(list, g_object_unref);
  return out;
}

VaultResult<void> KeyringVault::write(const QString& account, const QByteArray& data, Deadline by) {
  using namespace keyring_vault;
  const Attributes attributes(&schema_->schema, service_, account);
  const QByteArray label = service_ + ' ' + account.toUtf8();
  SecretValue* value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
  auto stored = runBy(
      by,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_store(nullptr, &schema_->schema, attributes.table, SECRET_COLLECTION_DEFAULT,
                             label.constData(), value, c, cb, d);
      },
      [](GAsyncResult* r, GError** e) { return secret_service_store_finish(nullptr, r, e); });
  secret_value_unref(value);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(VaultError{QStringLiteral("the keyring did not store the item")});
  return {};
}

VaultResult<void> KeyringVault::remove(const QString& account, Deadline by) {
  using namespace keyring_vault;
  const Attributes attributes(&schema_->schema, service_, account);
  auto cleared = runBy(
      by,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_clear(nullptr, &schema_->schema, attributes.table, c, cb, d);
      },
      [](GAsyncResult* r, GError** e) { return secret_service_clear_finish(nullptr, r, e); });
  // False without an error: there was nothing to remove.
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

}  // namespace kivo::platform_keys
