pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Chats
import Kivo.Conversation
import Kivo.Navigation
import Kivo.People
import Kivo.Transfers

// The pages the navigation pushes on the root navigator: a conversation, an album and the
// add-person screen in the narrow layout, each closed by popping it, and the invite
// confirmation in either layout.
RoutePages {
    id: routes

    required property EngineScope scope
    required property TransferServices transferServices

    conversation: Component {
        ConversationScreen {
            scope: routes.scope
            services: routes.transferServices
            canClose: true
            onCloseRequested: Navigation.pop()
        }
    }

    album: Component {
        AlbumScreen {
            scope: routes.scope
            services: routes.transferServices
            canClose: true
            onCloseRequested: Navigation.pop()
        }
    }

    addPerson: Component {
        AddPersonScreen {
            scope: routes.scope
            canClose: true
            onCloseRequested: Navigation.pop()
        }
    }

    invite: Component {
        InviteConfirmationScreen {
            scope: routes.scope
            onCloseRequested: Navigation.pop()
        }
    }
}
