import QtQuick
import Palvero

// confirm / showProblem / promptText for every screen. Each takes a callback for the answer;
// the dialog is created inside the window's overlay and destroys itself once closed.
Item {
    id: dialogs

    function confirm(title, message, confirmLabel, onAnswer) {
        const d = confirmComponent.createObject(dialogs, {title: title, message: message, confirmLabel: confirmLabel}) as ConfirmDialog
        d.answered.connect(yes => { if (onAnswer) onAnswer(yes) })
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    function showProblem(message, title, details, onDone) {
        const d = problemComponent.createObject(dialogs, {title: title, message: message, details: details || ""}) as ProblemDialog
        d.done.connect(() => { if (onDone) onDone() })
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    // onAnswer receives the trimmed text, or null when cancelled.
    function promptText(confirmLabel, title, options, onAnswer) {
        const o = options || {}
        const d = promptComponent.createObject(dialogs, {title: title, confirmLabel: confirmLabel,
            hint: o.hint || "", initialText: o.initialText || "", message: o.message || ""}) as PromptDialog
        d.answered.connect((text, ok) => { if (onAnswer) onAnswer(ok ? text : null) })
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }

    // Peers for a group: with `withName`, a new group's name too. onPicked(name, ids) only when confirmed.
    function pickPeers(options, onPicked) {
        const d = pickComponent.createObject(dialogs, options) as PickPeersDialog
        d.picked.connect((name, ids) => { if (onPicked) onPicked(name, ids) })
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    function createGroup(onPicked) {
        return pickPeers({title: "Tạo nhóm", confirmLabel: "Tạo nhóm", withName: true}, onPicked)
    }
    function showMembers(groupConversation) {
        const d = membersComponent.createObject(dialogs, {groupConversation: groupConversation}) as MembersDialog
        d.addRequested.connect(() => {
            dialogs.pickPeers({title: "Thêm thành viên", confirmLabel: "Thêm", groupConversation: groupConversation},
                      (name, ids) => Groups.addGroupMembers(groupConversation, ids))
        })
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }

    // onAdded(id) once a person was added.
    function addPerson(onAdded) {
        const d = addPersonComponent.createObject(dialogs) as AddPersonDialog
        d.added.connect(id => { if (onAdded) onAdded(id) })
        d.myCodeRequested.connect(() => dialogs.showMyQrCode())
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    function showSettings() {
        const d = settingsComponent.createObject(dialogs) as SettingsDialog
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    // onDone(stored): whether a new password was stored.
    function changeAppPassword(onDone) {
        const d = passwordComponent.createObject(dialogs) as PasswordDialog
        d.finished.connect(stored => { if (onDone) onDone(stored) })
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    function showDiagnostics() {
        const d = diagnosticsComponent.createObject(dialogs) as DiagnosticsDialog
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    function showUpdateOffer(version, notes, onAnswer) {
        const d = updateOfferComponent.createObject(dialogs, {version: version, notes: notes}) as UpdateOfferDialog
        d.answered.connect(yes => { if (onAnswer) onAnswer(yes) })
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    function showUpdateProgress(version) {
        const d = updateProgressComponent.createObject(dialogs, {version: version}) as UpdateProgressDialog
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }
    function showMyQrCode() {
        const d = myQrComponent.createObject(dialogs) as MyQrDialog
        d.closed.connect(d.destroy)
        d.open()
        return track(d)
    }

    // A notification click in the narrow layout: the conversation comes first.
    // The dialogs on screen; created objects are not listed among an item's children.
    property var shown: []
    function track(d) {
        dialogs.shown = dialogs.shown.concat([d]) // a new array, so bindings on it see the change
        // At quit the layer may be gone before its dialogs report closing.
        d.closed.connect(() => { if (dialogs && dialogs.shown) dialogs.shown = dialogs.shown.filter(x => x !== d) })
        return d
    }
    function closeAll() {
        for (const d of shown.slice()) d.close()
    }

    Component { id: confirmComponent; ConfirmDialog {} }
    Component { id: problemComponent; ProblemDialog {} }
    Component { id: promptComponent; PromptDialog {} }
    Component { id: pickComponent; PickPeersDialog {} }
    Component { id: membersComponent; MembersDialog {} }
    Component { id: addPersonComponent; AddPersonDialog {} }
    Component { id: myQrComponent; MyQrDialog {} }
    Component { id: diagnosticsComponent; DiagnosticsDialog {} }
    Component { id: settingsComponent; SettingsDialog {} }
    Component { id: passwordComponent; PasswordDialog {} }
    Component { id: updateOfferComponent; UpdateOfferDialog {} }
    Component { id: updateProgressComponent; UpdateProgressDialog {} }
}
