import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The running session's file transfers, shown while files may be sent or any transfer is
// listed; "Send file" picks a file with the platform's dialog. `session` is the
// SessionViewModel.
FileTransferPanel {
    id: section
    objectName: "file-transfer-section"
    property QtObject session: null

    visible: session !== null && (session.canSendFiles || session.files.count > 0)
    transfers: session ? session.files : []
    peerName: session ? session.peerName : ""
    canSend: session !== null && session.canSendFiles
    formatter: session
    Layout.topMargin: 8

    onSend: picker.open()
    onRespond: (id, accept) => section.session.respondToFile(id, accept)
    onCancel: id => section.session.cancelFile(id)
    onDismiss: id => section.session.dismissFile(id)
    onOpenFolder: id => section.session.openContainingFolder(id)

    FileDialog {
        id: picker
        fileMode: FileDialog.OpenFile
        // A cancelled dialog sends nothing.
        onAccepted: section.session.sendFile(selectedFile)
    }
}
