import QtQuick

// confirm / showProblem / promptText for every screen. Each takes a callback for the answer;
// the dialog is created inside the window's overlay and destroys itself once closed.
Item {
    id: dialogs

    function confirm(title, message, confirmLabel, onAnswer) {
        const d = confirmComponent.createObject(dialogs, {title: title, message: message, confirmLabel: confirmLabel})
        d.answered.connect(yes => { if (onAnswer) onAnswer(yes) })
        d.closed.connect(d.destroy)
        d.open()
        return d
    }
    function showProblem(message, title, details, onDone) {
        const d = problemComponent.createObject(dialogs, {title: title, message: message, details: details || ""})
        d.done.connect(() => { if (onDone) onDone() })
        d.closed.connect(d.destroy)
        d.open()
        return d
    }
    // onAnswer receives the trimmed text, or null when cancelled.
    function promptText(confirmLabel, title, options, onAnswer) {
        const o = options || {}
        const d = promptComponent.createObject(dialogs, {title: title, confirmLabel: confirmLabel,
            hint: o.hint || "", initialText: o.initialText || "", message: o.message || ""})
        d.answered.connect((text, ok) => { if (onAnswer) onAnswer(ok ? text : null) })
        d.closed.connect(d.destroy)
        d.open()
        return d
    }

    // A notification click in the narrow layout: the conversation comes first.
    function closeAll() {
        for (let i = children.length - 1; i >= 0; --i)
            if (children[i].close) children[i].close()
    }

    Component { id: confirmComponent; ConfirmDialog {} }
    Component { id: problemComponent; ProblemDialog {} }
    Component { id: promptComponent; PromptDialog {} }
}
