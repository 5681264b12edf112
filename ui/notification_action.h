#pragma once
// A button on a desktop notification: the key the server reports back, the label it shows.

#include <QList>
#include <QString>
#include <functional>

namespace palvero::ui {

struct NotificationAction {
    QString key;
    QString label;
    std::function<void()> run;
};
using NotificationActions = QList<NotificationAction>;

} // namespace palvero::ui
