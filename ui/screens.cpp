#include "ui/screens.h"

#include "ui/view_registry.h"

#include <QQmlEngine>

namespace palvero::ui {

Screens::Screens(ChatNode *node, QObject *parent)
    : QObject(parent), _conversation(node), _composer(node, &_conversation), _home(node, &_conversation), _avatars(node),
      _profile(node, &_avatars), _settings(node), _groups(node)
{
}

void Screens::provideTo(QQmlEngine &engine)
{
    provide(engine, &_conversation);
    provide(engine, &_composer);
    provide(engine, &_home);
    provide(engine, &_avatars);
    provide(engine, &_profile);
    provide(engine, &_settings);
    provide(engine, &_groups);
    engine.removeImageProvider(QStringLiteral("avatar"));
    engine.addImageProvider(QStringLiteral("avatar"), new AvatarImages(_avatars.files()));
}

} // namespace palvero::ui
