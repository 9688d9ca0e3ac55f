import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Components
import Kivo.L10n
import Kivo.Overlays
import Kivo.Theme
import Kivo.Transfers

// One album: its name and people over its files A to Z and "Add files", which sends the
// files picked in the services' picker (the conversation's) to the album; "People" opens
// the people sheet. An album that is gone reads
// "This album is no longer available." under a bar titled "Albums".
Rectangle {
    id: screen

    required property EngineScope scope
    required property string albumId
    property TransferServices services: null
    property bool canClose: false

    signal closeRequested()

    readonly property alias view: album

    objectName: "AlbumScreen"
    color: KivoTheme.pageBackground

    AlbumView {
        id: album

        scope: screen.scope
        albumId: screen.albumId
        services: screen.services
        onToast: text => KivoOverlays.showKivoToast(text)
    }

    AlbumSheets {
        id: sheets

        scope: screen.scope
    }

    KivoTopBar {
        id: bar

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: album.present ? album.name : L10n.text.chatsAlbums
        titleStyle: album.present ? KivoText.titleSmall : KivoText.title
        canGoBack: screen.canClose
        onBackRequested: screen.closeRequested()
        subtitle: album.present ? peopleLine : null
        actions: album.present ? [peopleButton] : []

        property Item peopleLine: Text {
            objectName: "albumPeopleCount"
            textFormat: Text.PlainText
            text: album.peopleText
            font: KivoText.status.font
            color: KivoText.status.color
        }
        property Item peopleButton: IconCircleButton {
            objectName: "albumPeopleButton"
            glyph: KivoGlyph.User
            label: L10n.text.chatsPeople
            diameter: 36
            background: KivoTheme.raisedSurface
            onActivated: sheets.showAlbumPeopleSheet(screen, screen.albumId)
        }
    }

    Text {
        objectName: "albumGone"
        visible: !album.present
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, implicitWidth)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: L10n.text.albumGone
        font: KivoText.caption.font
        color: KivoText.caption.color
    }

    Column {
        objectName: "albumEmpty"
        visible: album.present && album.files.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 420)
        spacing: 6

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: L10n.text.albumNoFiles
            font: KivoText.titleSmall.font
            color: KivoText.titleSmall.color
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: L10n.text.albumNoFilesBody
            font: KivoText.caption.font
            color: KivoText.caption.color
        }
    }

    ListView {
        objectName: "albumFiles"
        visible: album.present && album.files.count > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: addFiles.top
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 12
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: album.files

        delegate: AlbumFileRow {
            width: ListView.view.width
        }
    }

    PrimaryButton {
        id: addFiles

        objectName: "addFiles"
        visible: album.present
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        label: L10n.text.albumAddFiles
        onActivated: album.addFiles()
    }
}
