#pragma once
// The bubbles' test pages: files in each state, and a conversation's column of bubbles
// under the connection notice.

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <chrono>
#include <optional>

#include "app/engine/file_item.hpp"
#include "app/screens/conversation/bubbles/bubble_view.hpp"

namespace bubbles_pages {

using namespace kivo::ui;
using namespace std::chrono_literals;

constexpr auto out = FileDirection::outgoing;
constexpr auto in = FileDirection::incoming;

inline FileItem file(FileState state, FileDirection direction = out, qint64 size = 2500000, qint64 done = 512000,
                     std::optional<std::chrono::seconds> timeLeft = std::nullopt) {
  FileItem f;
  f.name = QStringLiteral("report.pdf");
  f.direction = direction;
  f.state = state;
  f.size = size;
  f.bytesDone = done;
  f.timeLeft = timeLeft;
  f.created = QDateTime(QDate(2026, 12, 29), QTime(14, 7));
  return f;
}

inline QVariant value(const FileItem& f) { return QVariant::fromValue(FileItemValue(f)); }

// The page: `items` (fileItems) as bubbles in a column, the width share `share`, every
// action given.
inline const QString kListPage = QStringLiteral(R"(
import QtQuick
import Kivo.Theme
import Kivo.Bubbles
Rectangle {
    id: page
    property var items: []
    property real share: 0.6
    color: "#0B0F17"
    Column {
        x: 16
        y: 12
        width: page.width - 32
        spacing: 8
        ConnectionBanner {}
        Repeater {
            model: page.items
            FileBubble {
                required property var modelData
                width: parent.width
                item: modelData
                widthShare: page.share
                canPause: true
                canRetry: true
                canSendAgain: true
                canDownloadNow: true
            }
        }
    }
}
)");

// Sending, receiving a long name, paused, held, waiting for Wi-Fi, delivered with a note,
// failed incoming, saved, failed outgoing.
inline QVariantList conversationItems() {
  FileItem longName = file(FileReceiving{}, in, 48200000, 12500000, 754s);
  longName.name = QStringLiteral("holiday-photos-from-the-mountain-trip-with-everyone-2026-final.zip");
  FileItem noted = file(FileDelivered{}, out, 1500000, 1500000);
  noted.note = QStringLiteral("The slides for Friday, with the notes you asked for.");
  return {value(file(FileSending{}, out, 2500000, 512000, 90s)), value(longName),
          value(file(FilePaused{}, in, 3000000, 1200000)), value(file(FileHeld{0}, out)),
          value(file(FileWaitingForWifi{}, in)), value(noted), value(file(FileFailed{}, in)),
          value(file(FileSaved{}, out, 999, 999)), value(file(FileFailed{}, out))};
}

}  // namespace bubbles_pages
