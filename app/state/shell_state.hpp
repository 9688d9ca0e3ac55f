#pragma once
// Which tab the narrow layout shows and which right-hand pane the wide one shows. The
// notifier tells its watchers only when the state changes: asking for the state already
// shown changes nothing.

#include <QObject>
#include <QString>

#include <cstddef>
#include <utility>
#include <variant>

namespace kivo::ui {

namespace shell_enums {
Q_NAMESPACE

enum class KivoTab { chats, transfers, you };
Q_ENUM_NS(KivoTab)

// The right-hand pane's kind, as QML reads it.
enum class PaneKind { empty, chat, album, addPerson, transfers, you };
Q_ENUM_NS(PaneKind)

// What the status dots and rows show.
enum class Presence { online, offline };
Q_ENUM_NS(Presence)

}  // namespace shell_enums

using shell_enums::KivoTab;
using shell_enums::PaneKind;
using shell_enums::Presence;

struct EmptyPane {
  bool operator==(const EmptyPane&) const = default;
};
struct ChatPane {
  QString username{};
  bool operator==(const ChatPane&) const = default;
};
struct AlbumPane {
  QString albumId{};
  bool operator==(const AlbumPane&) const = default;
};
struct AddPersonPane {
  bool operator==(const AddPersonPane&) const = default;
};
struct TransfersPane {
  bool operator==(const TransfersPane&) const = default;
};
struct YouPane {
  bool operator==(const YouPane&) const = default;
};

// In the order of PaneKind.
using DesktopPane = std::variant<EmptyPane, ChatPane, AlbumPane, AddPersonPane, TransfersPane, YouPane>;
static_assert(std::variant_size_v<DesktopPane> == static_cast<std::size_t>(PaneKind::you) + 1);

struct ShellState {
  KivoTab tab = KivoTab::chats;
  DesktopPane pane = EmptyPane{};

  ShellState withTab(KivoTab t) const { return {t, pane}; }
  ShellState withPane(DesktopPane p) const { return {tab, std::move(p)}; }

  bool operator==(const ShellState&) const = default;
};

class ShellNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(kivo::ui::KivoTab tab READ tab NOTIFY changed)
  Q_PROPERTY(kivo::ui::PaneKind paneKind READ paneKind NOTIFY changed)
  // The chat's username or the album's id; empty for the other panes.
  Q_PROPERTY(QString paneKey READ paneKey NOTIFY changed)

 public:
  using QObject::QObject;

  const ShellState& state() const { return state_; }
  KivoTab tab() const { return state_.tab; }
  PaneKind paneKind() const { return static_cast<PaneKind>(state_.pane.index()); }
  QString paneKey() const;

  // Each gives the new state.
  Q_INVOKABLE kivo::ui::ShellState selectTab(kivo::ui::KivoTab tab);
  ShellState showPane(DesktopPane pane);
  // Tab chats and the empty pane.
  ShellState reset();

 Q_SIGNALS:
  void changed();

 private:
  ShellState set(ShellState next);

  ShellState state_;
};

}  // namespace kivo::ui
