/*
 * Sends the UI's typed requests to the shell as QVariant arguments and turns the shell's own calls
 * into signals. An outgoing method goes through call(), which folds a missing handler and a
 * platform error into an invalid QVariant; where the result matters, a reader in platform_answers
 * then gives none for null or throws UnexpectedAnswer for a wrong type. Incoming calls reach
 * onCall through the handler that is installed for this object's lifetime.
 */
#include "app/platform/kivo_platform.hpp"

#include <QDebug>
#include <QVariantList>

#include <utility>
#include <variant>

#include "app/platform/variant_types.hpp"

namespace kivo::ui {

using namespace variants;

// With method "freeSpace" and expected "an integer" the text is "the answer to freeSpace is not an
// integer".
UnexpectedAnswer::UnexpectedAnswer(const QString& method, const char* expected)
    : std::runtime_error(
          QStringLiteral("the answer to %1 is not %2").arg(method, QLatin1String(expected)).toStdString()) {}

namespace platform_answers {

// A ChannelHandler has to return a task; this one finishes without suspending and carries an
// invalid QVariant as the value.
QCoro::Task<ChannelReply> answerNull() { co_return QVariant{}; }

// The answer as the method reads it: none for null, else exactly that type.
std::optional<QString> textAnswer(const QString& method, const QVariant& v) {
  if (isNull(v)) return std::nullopt;
  // QVariant::toString would quietly turn the number 12 into "12", so the type is tested before
  // the conversion. The other readers keep the same order: null, type, conversion.
  if (!isText(v)) throw UnexpectedAnswer(method, "a text");
  return v.toString();
}

std::optional<QVariantList> listAnswer(const QString& method, const QVariant& v) {
  if (isNull(v)) return std::nullopt;
  if (!isList(v)) throw UnexpectedAnswer(method, "a list");
  return v.toList();
}

std::optional<QVariantMap> mapAnswer(const QString& method, const QVariant& v) {
  if (isNull(v)) return std::nullopt;
  if (!isMap(v)) throw UnexpectedAnswer(method, "a map");
  return v.toMap();
}

std::optional<bool> boolAnswer(const QString& method, const QVariant& v) {
  if (isNull(v)) return std::nullopt;
  // QVariant::toBool would read a text such as "no" as true, hence the strict test.
  if (!isBool(v)) throw UnexpectedAnswer(method, "a truth value");
  return v.toBool();
}

std::optional<qint64> integerAnswer(const QString& method, const QVariant& v) {
  if (isNull(v)) return std::nullopt;
  if (!isInteger(v)) throw UnexpectedAnswer(method, "an integer");
  return integerOf(v);
}

// The "uri" key is in the map either way, with an explicit null when there is no URI, so shareFile
// and openFile send the same shape for every file.
QVariant pathAndUri(const QString& path, const std::optional<QString>& uri) {
  return QVariantMap{{QStringLiteral("path"), path},
                     {QStringLiteral("uri"), uri ? QVariant(*uri) : QVariant::fromValue(nullptr)}};
}

}  // namespace platform_answers

using namespace platform_answers;

ChannelKivoPlatform::ChannelKivoPlatform(MethodChannel& channel, QObject* parent)
    : KivoPlatform(parent), channel_(channel) {
  // onCall returns before the answer is made, so slots connected directly have already run when
  // the shell gets its null.
  channel_.setMethodCallHandler([this](QString method, QVariant argument) {
    onCall(method, argument);
    return answerNull();
  });
}

// The handler holds a bare this; left in place, the next call from the shell would run it on a
// destroyed object.
ChannelKivoPlatform::~ChannelKivoPlatform() { channel_.setMethodCallHandler({}); }

QCoro::Task<QVariant> ChannelKivoPlatform::call(QString method, QVariant arguments) {
  // Only locals after the await: the channel outlives this object, the object may go.
  MethodChannel& channel = channel_;
  // method is copied into the call because the warning below still needs it; the arguments are not
  // used again and are moved.
  const ChannelReply reply = co_await channel.invokeMethod(method, std::move(arguments));
  if (const auto* value = std::get_if<QVariant>(&reply)) co_return *value;
  if (const auto* error = std::get_if<ChannelPlatformError>(&reply))
    qWarning().noquote().nospace() << "Kivo: " << method << " failed (" << error->code << ")";
  co_return QVariant{};
}

// The shell gets the same null whether or not a branch matches, so it cannot tell from the answer
// that a call was ignored.
void ChannelKivoPlatform::onCall(const QString& method, const QVariant& argument) {
  if (method == QLatin1String("entry")) {
    if (auto entry = platformEntryFromMap(argument)) Q_EMIT entries(*entry);
  } else if (method == QLatin1String("command")) {
    if (!isText(argument)) return;
    const QString name = argument.toString();
    if (name == QLatin1String("pauseAll")) {
      Q_EMIT commands(PlatformCommand::pauseAll);
    } else if (name == QLatin1String("wake")) {
      Q_EMIT commands(PlatformCommand::wake);
    }
  } else if (method == QLatin1String("preparing")) {
    // This branch emits on every call: a missing or wrongly typed argument counts as false, where
    // the other branches stay silent.
    Q_EMIT mediaPreparing(isBool(argument) && argument.toBool());
  } else if (method == QLatin1String("pushToken")) {
    if (isText(argument) && !argument.toString().isEmpty()) Q_EMIT pushTokens(argument.toString());
  }
}

QCoro::Task<QList<PlatformEntry>> ChannelKivoPlatform::takeEntries() {
  const QString method = QStringLiteral("takeEntries");
  // The name is kept in a local since it is needed twice, for the call and for the error text.
  // After the await only locals and free functions are used, so the rule in call() holds here too.
  const auto list = listAnswer(method, co_await call(method));
  QList<PlatformEntry> out;
  if (!list) co_return out;
  // Order is kept: of three entries with a malformed second one, the first and third are returned.
  for (const QVariant& v : *list)
    if (auto entry = platformEntryFromMap(v)) out.append(std::move(*entry));
  co_return out;
}

// The answer is dropped unread, so its type does not matter and UnexpectedAnswer cannot arise. The
// same goes for cancelPick, shareFile and pruneCopies.
QCoro::Task<void> ChannelKivoPlatform::setBackground(QVariantMap status) {
  co_await call(QStringLiteral("setBackground"), std::move(status));
}

QCoro::Task<std::optional<QString>> ChannelKivoPlatform::downloadsDir() {
  const QString method = QStringLiteral("downloadsDir");
  // An empty text comes back as an optional that holds "", which differs from none; of the methods
  // that return a text only pushToken() folds the two.
  co_return textAnswer(method, co_await call(method));
}

QCoro::Task<std::optional<QString>> ChannelKivoPlatform::bookmark(QString path) {
  const QString method = QStringLiteral("bookmark");
  QVariantMap arguments{{QStringLiteral("path"), path}};
  co_return textAnswer(method, co_await call(method, std::move(arguments)));
}

QCoro::Task<std::optional<QString>> ChannelKivoPlatform::resolveBookmark(QString bookmark) {
  const QString method = QStringLiteral("resolveBookmark");
  QVariantMap arguments{{QStringLiteral("bookmark"), bookmark}};
  co_return textAnswer(method, co_await call(method, std::move(arguments)));
}

QCoro::Task<std::optional<ChosenFolder>> ChannelKivoPlatform::chooseFolder() {
  const QString method = QStringLiteral("chooseFolder");
  const auto map = mapAnswer(method, co_await call(method));
  if (!map) co_return std::nullopt;
  const QVariant path = map->value(QStringLiteral("path"));
  const QVariant bookmark = map->value(QStringLiteral("bookmark"));
  // A map with unfit fields ends like a cancelled choice, whereas an answer that is no map at all
  // has already thrown in mapAnswer. Empty texts pass.
  if (!isText(path) || !isText(bookmark)) co_return std::nullopt;
  co_return ChosenFolder{path.toString(), bookmark.toString()};
}

QCoro::Task<std::optional<QString>> ChannelKivoPlatform::pushToken() {
  const QString method = QStringLiteral("pushToken");
  auto token = textAnswer(method, co_await call(method));
  // onCall ignores an empty token as well, so a token that reaches the UI by either way is
  // non-empty.
  if (token && token->isEmpty()) token.reset();
  co_return token;
}

QCoro::Task<QList<PickedFile>> ChannelKivoPlatform::pickFiles() {
  const QString method = QStringLiteral("pickFiles");
  const auto list = listAnswer(method, co_await call(method));
  QList<PickedFile> out;
  if (!list) co_return out;
  // Files with the same path are not merged; each map that parses gives its own element.
  for (const QVariant& v : *list)
    if (auto file = pickedFileFromMap(v)) out.append(std::move(*file));
  co_return out;
}

QCoro::Task<void> ChannelKivoPlatform::cancelPick() { co_await call(QStringLiteral("cancelPick")); }

QCoro::Task<void> ChannelKivoPlatform::shareFile(QString path, std::optional<QString> uri) {
  co_await call(QStringLiteral("shareFile"), pathAndUri(path, uri));
}

QCoro::Task<bool> ChannelKivoPlatform::openFile(QString path, std::optional<QString> uri) {
  const QString method = QStringLiteral("openFile");
  // Null ends as false, but an answer of another type, such as a text, throws.
  co_return boolAnswer(method, co_await call(method, pathAndUri(path, uri))).value_or(false);
}

QCoro::Task<void> ChannelKivoPlatform::pruneCopies(QStringList keep, QStringList release) {
  // A QVariant holding a QStringList has another type than one holding a QVariantList; toList()
  // makes it the latter, with one text per element. An empty list stays an empty list.
  QVariantMap arguments{{QStringLiteral("keep"), QVariant(keep).toList()},
                        {QStringLiteral("release"), QVariant(release).toList()}};
  co_await call(QStringLiteral("pruneCopies"), std::move(arguments));
}

QCoro::Task<std::optional<qint64>> ChannelKivoPlatform::freeSpace(QString path) {
  const QString method = QStringLiteral("freeSpace");
  QVariantMap arguments{{QStringLiteral("path"), path}};
  // A full disk is the value 0, while none means that no answer came, so callers must not treat
  // the two alike.
  co_return integerAnswer(method, co_await call(method, std::move(arguments)));
}

}  // namespace kivo::ui
