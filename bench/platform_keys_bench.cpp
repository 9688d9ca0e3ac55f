// The platform-keys vault's wrap and unwrap per item on the file vault and on the keyring
// (a gnome-keyring-daemon of the benchmark's own on a private bus), side by side, and what
// a start pays: a new process that opens the vault and unwraps 20 items (the core unwraps
// every item of its key store once at start), so the keyring's connection and session are
// in it. Beside the keyring's start, the same 20 unwraps with the wrap key read once and
// kept (what a worker keeping the key for its life would pay).
//
//   kivo_bench_platform_keys [items [rounds]]
//
// Prints the median ms per wrap and per unwrap over `items` items (default 100), and the
// median ms of a start's 20 unwraps over `rounds` child processes (default 10).

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kivo-platform-keys/vault/key_operations.hpp"
#include "kivo-platform-keys/vault/key_vault.hpp"
#include "private_keyring.hpp"

using namespace kivo::platform_keys;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStartItems = 20;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void writeMarker(const QString& dir, const char* kind) {
  QFile m(dir + QLatin1String("/") + QLatin1String(kVaultMarker));
  m.open(QIODevice::WriteOnly);
  m.write(QByteArray(kind) + '\n');
}

// Opens AES-256-GCM items with a key already in hand, as a worker keeping it would.
bool openWithKey(const QByteArray& key, const QByteArray& item) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(item.constData()) + 1;
  const int length = static_cast<int>(item.size()) - 29;
  QByteArray plain(length, '\0');
  QByteArray tag = item.right(16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()), nonce) == 1 &&
                  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n, nonce + 12, length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The child: one start over the vault in `dir`, 20 unwraps of the items in `file`; prints
// the ms of the whole and of the kept-key variant.
int startChild(const QString& dir, const QString& service, const QString& file) {
  QFile f(file);
  f.open(QIODevice::ReadOnly);
  const QList<QByteArray> items = f.readAll().split('\n');
  const auto t0 = Clock::now();
  KeyVault vault(VaultOptions{service, dir, {}, {}});
  KeyOperations ops(vault);
  int ok = 0;
  for (int i = 0; i < kStartItems; ++i) {
    ok += ops.unwrap(QByteArray::fromHex(items[i])).value(QStringLiteral("status")).toString() == QLatin1String("ok");
  }
  const double all = msSince(t0);

  const auto t1 = Clock::now();
  KeyVault again(VaultOptions{service, dir, {}, {}});
  auto key = again.read(QLatin1String(kWrapKeyItem), Clock::now() + std::chrono::seconds(25));
  for (int i = 0; key && *key && i < kStartItems; ++i) ok += openWithKey(**key, QByteArray::fromHex(items[i]));
  const double kept = msSince(t1);
  std::printf("%.3f %.3f %d\n", all, kept, ok);
  return ok == 2 * kStartItems ? 0 : 1;
}

struct Figures {
  double wrap = 0;
  double unwrap = 0;
  double start = 0;
  double startKept = 0;
  bool ok = true;
};

Figures measure(const char* kind, const QString& service, int items, int rounds, const QProcessEnvironment& env) {
  Figures out;
  QTemporaryDir dir;
  writeMarker(dir.path(), kind);
  KeyVault vault(VaultOptions{service, dir.path(), {}, {}});
  KeyOperations ops(vault);
  const QByteArray plain(64, 's');
  std::vector<QByteArray> wrapped;
  std::vector<double> w;
  std::vector<double> u;
  (void)ops.wrap(plain);  // the wrap key exists before the timing starts
  for (int i = 0; i < items; ++i) {
    const auto t = Clock::now();
    const QVariantMap a = ops.wrap(plain);
    w.push_back(msSince(t));
    out.ok = out.ok && a.value(QStringLiteral("status")).toString() == QLatin1String("ok");
    wrapped.push_back(a.value(QStringLiteral("bytes")).toByteArray());
  }
  for (const QByteArray& item : wrapped) {
    const auto t = Clock::now();
    const QVariantMap a = ops.unwrap(item);
    u.push_back(msSince(t));
    out.ok = out.ok && a.value(QStringLiteral("bytes")).toByteArray() == plain;
  }
  out.wrap = median(w);
  out.unwrap = median(u);

  const QString list = dir.filePath(QStringLiteral("items.txt"));
  QFile f(list);
  f.open(QIODevice::WriteOnly);
  for (int i = 0; i < kStartItems; ++i) f.write(wrapped[static_cast<size_t>(i)].toHex() + '\n');
  f.close();
  std::vector<double> starts;
  std::vector<double> kept;
  for (int r = 0; r < rounds; ++r) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--start"), dir.path(), service, list});
    child.waitForFinished(120000);
    const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
    if (child.exitCode() != 0 || parts.size() != 3) {
      out.ok = false;
      continue;
    }
    starts.push_back(parts[0].toDouble());
    kept.push_back(parts[1].toDouble());
  }
  out.start = median(starts);
  out.startKept = median(kept);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && qstrcmp(argv[1], "--start") == 0) {
    return startChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
  }
  QCoreApplication app(argc, argv);
  const int items = std::max(argc > 1 ? std::atoi(argv[1]) : 100, kStartItems);
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 10, 1);
  qputenv("QT_LOGGING_RULES", "platform-keys.info=false");

  kivo::platform_keys::testing::PrivateKeyring keyring;
  const QString why = keyring.start();

  std::printf("platform-keys vault: %d items of 64 bytes, a start's %d unwraps over %d processes (median ms)\n",
              items, kStartItems, rounds);
  std::printf("%-8s %10s %10s %14s %18s\n", "vault", "wrap", "unwrap", "start (20)", "start, key kept");
  const Figures file = measure("file", QStringLiteral("bench.platform-keys"), items, rounds, keyring.environment());
  std::printf("%-8s %10.3f %10.3f %14.3f %18.3f%s\n", "file", file.wrap, file.unwrap, file.start, file.startKept,
              file.ok ? "" : "  (some calls failed)");
  if (!why.isEmpty()) {
    std::printf("keyring  not measured: %s\n", why.toUtf8().constData());
    return file.ok ? 0 : 1;
  }
  const Figures ring = measure("keyring", QStringLiteral("bench.platform-keys"), items, rounds, keyring.environment());
  std::printf("%-8s %10.3f %10.3f %14.3f %18.3f%s\n", "keyring", ring.wrap, ring.unwrap, ring.start, ring.startKept,
              ring.ok ? "" : "  (some calls failed)");
  return file.ok && ring.ok ? 0 : 1;
}
