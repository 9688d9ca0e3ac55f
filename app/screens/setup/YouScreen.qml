import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Navigation
import Kivo.Setup

// The user's own page: the profile row with "Show code", my devices with "Save a device",
// the transfer settings ("Compress when it helps", "Save files to") and "Reset this
// device". This build is the desktop's: no "Scan a code", no "Use mobile data".
Rectangle {
    id: screen

    required property EngineScope scope
    required property SetupServices services

    objectName: "YouScreen"
    color: KivoTheme.pageBackground

    SetupSheets {
        id: sheets

        services: screen.services
        context: screen
    }

    MyDevicesModel {
        id: devices

        services: screen.services
    }

    KivoScreenTitle {
        id: title

        width: parent.width
        title: L10n.text.youTitle
    }

    Flickable {
        id: flick

        objectName: "youScroll"
        anchors.top: title.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentWidth: width
        contentHeight: groups.height + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: groups

            x: 16
            y: 16
            width: flick.width - 32
            spacing: 24

            KivoGroup {
                width: parent.width
                rows: [
                    ProfileRow {
                        objectName: "profileRow"
                        username: screen.services.username
                        subtitle: screen.services.deviceSubtitle
                        onShowCodeRequested: sheets.showInviteCode()
                    }
                ]
            }

            KivoGroup {
                objectName: "myDevices"
                width: parent.width
                label: L10n.text.youMyDevices
                dividerInset: 46
                rows: [
                    Column {
                        objectName: "deviceRows"
                        visible: devices.count > 0

                        Repeater {
                            model: devices

                            Column {
                                id: device

                                required property string username
                                required property bool online
                                required property string status
                                required property int index

                                width: parent.width

                                Rectangle {
                                    visible: device.index > 0
                                    x: 46
                                    width: parent.width - 46
                                    height: 1
                                    color: KivoTheme.hairline
                                }

                                KivoGroupRow {
                                    objectName: "device:" + device.username
                                    width: parent.width
                                    title: L10n.handle(device.username)
                                    mono: true
                                    subtitle: device.status
                                    icon: KivoIcon {
                                        glyph: KivoGlyph.Phone
                                        size: 18
                                        color: KivoTheme.mutedText
                                    }
                                    dot: StatusDot {
                                        presence: device.online ? Presence.Online : Presence.Offline
                                    }
                                }
                            }
                        }
                    },
                    KivoGroupRow {
                        objectName: "saveDevice"
                        title: L10n.text.youSaveDevice
                        titleTone: KivoTone.Motion
                        icon: KivoIcon {
                            glyph: KivoGlyph.Plus
                            size: 18
                            color: KivoTheme.accent
                        }
                        actionable: true
                        onActivated: Navigation.openAddPerson(screen)
                    }
                ]
            }

            KivoGroup {
                objectName: "transferSettings"
                width: parent.width
                label: L10n.text.youTransfers
                rows: [
                    KivoGroupRow {
                        objectName: "compressRow"
                        title: L10n.text.youCompress
                        toggle: KivoToggle {
                            objectName: "compressToggle"
                            value: screen.services.compress
                            label: L10n.text.youCompress
                            onChangeRequested: value => screen.services.setCompress(value)
                        }
                    },
                    KivoGroupRow {
                        objectName: "saveFolderRow"
                        title: L10n.text.youSaveFilesTo
                        subtitle: screen.services.saveFolderShort
                        chevron: true
                        actionable: true
                        onActivated: screen.services.chooseSaveFolder()
                    }
                ]
            }

            KivoGroup {
                width: parent.width
                rows: [
                    KivoGroupRow {
                        objectName: "resetRow"
                        title: L10n.text.youResetDevice
                        titleTone: KivoTone.Failed
                        centred: true
                        actionable: true
                        onActivated: sheets.confirmResetDevice()
                    }
                ]
            }
        }
    }
}
