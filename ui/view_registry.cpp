#include "ui/view_registry.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace palvero::ui {

namespace {
QByteArray key(const char *type) { return QByteArrayLiteral("palvero.provided.") + type; }
} // namespace

void provideObject(QQmlEngine &engine, const char *type, QObject *object)
{
    // The engine never deletes what the composition root owns.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    engine.setProperty(key(type).constData(), QVariant::fromValue(object));
}

QObject *providedObject(QQmlEngine *engine, const char *type)
{
    QObject *object = engine ? engine->property(key(type).constData()).value<QObject *>() : nullptr;
    if (!object) qWarning("A view read %s before the window was given one", type);
    return object;
}

} // namespace palvero::ui
