import QtQuick

// Placeholder of the chats list's empty state.
ScreenPlaceholder {
    objectName: "ChatsEmpty"
    title: "ChatsEmpty"
}
