// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import Kivo.Chats
import Kivo.Conversation
import Kivo.Navigation
import Kivo.People
import Kivo.Setup
import Kivo.Shell
import Kivo.Theme
import Kivo.Transfers

// The app's frame once the identity may use it: the scaffold over the shell's state, with
// the three tab screens, the sidebar and the pane's screen, on the page background, under
// the mobile-data question.
//
// The pane's screen is made anew when the pane shows another screen (another kind, chat or
// album) and kept otherwise: a conversation or album keeps its state while it stays picked.
Rectangle {
    id: appShell

    required property EngineScope scope
    required property ShellNotifier shell
    required property TransferServices transferServices
    required property SetupServices setupServices

    objectName: "AppShell"
    color: KivoTheme.pageBackground

    ShellView {
        id: shellView

        shell: appShell.shell
        scope: appShell.scope
    }

    MobileDataPrompt {
        anchors.fill: parent
        scope: appShell.scope

        KivoScaffold {
            anchors.fill: parent
            tab: shellView.tab
            onTabSelected: name => shellView.selectTab(name)

            chatsScreen: Component {
                ChatsScreen {
                    scope: appShell.scope
                }
            }

            transfersScreen: Component {
                TransfersScreen {
                    services: appShell.transferServices
                }
            }

            youScreen: Component {
                YouScreen {
                    scope: appShell.scope
                    services: appShell.setupServices
                }
            }

            sidebar: Component {
                Sidebar {
                    scope: appShell.scope
                    view: shellView
                }
            }

            pane: Component {
                Item {
                    id: paneArea

                    Repeater {
                        model: shellView.pane

                        delegate: Loader {
                            id: paneScreen

                            required property string kind
                            required property string key

                            width: kind === "you" ? ShellLayout.youPaneWidth(paneArea.width) : paneArea.width
                            height: paneArea.height
                            sourceComponent: {
                                switch (kind) {
                                case "chat": return chatPane
                                case "album": return albumPane
                                case "addPerson": return addPersonPane
                                case "transfers": return transfersPane
                                case "you": return youPane
                                default: return emptyPane
                                }
                            }

                            Component {
                                id: emptyPane

                                EmptyPane {
                                    view: shellView
                                }
                            }

                            Component {
                                id: chatPane

                                ConversationScreen {
                                    scope: appShell.scope
                                    services: appShell.transferServices
                                    peer: paneScreen.key
                                }
                            }

                            Component {
                                id: albumPane

                                AlbumScreen {
                                    scope: appShell.scope
                                    services: appShell.transferServices
                                    albumId: paneScreen.key
                                }
                            }

                            Component {
                                id: addPersonPane

                                AddPersonScreen {
                                    scope: appShell.scope
                                    canClose: true
                                    onCloseRequested: shellView.showEmpty()
                                }
                            }

                            Component {
                                id: transfersPane

                                TransfersScreen {
                                    services: appShell.transferServices
                                }
                            }

                            Component {
                                id: youPane

                                YouScreen {
                                    scope: appShell.scope
                                    services: appShell.setupServices
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
