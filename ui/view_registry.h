#pragma once
// The state objects a window's views reach as singletons. The composition root hands each one to
// the engine before the views that read it load; the engine asks here when a view first names it.

#include <QObject>

class QQmlEngine;
class QJSEngine;

namespace palvero::ui {

void provideObject(QQmlEngine &engine, const char *type, QObject *object);
// Null, with a warning naming the type, when nothing was provided.
QObject *providedObject(QQmlEngine *engine, const char *type);

template<class T>
void provide(QQmlEngine &engine, T *object)
{
    provideObject(engine, T::staticMetaObject.className(), object);
}

template<class T>
T *provided(QQmlEngine *engine)
{
    return static_cast<T *>(providedObject(engine, T::staticMetaObject.className()));
}

} // namespace palvero::ui
