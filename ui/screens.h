#pragma once
// The state objects of a running node's screens, one per screen area, each following only the
// node's events that concern it. Handed to a window's engine before the views that read them load.

#include "ui/conversation_state.h"
#include "ui/groups_state.h"
#include "ui/home_state.h"
#include "ui/profile_state.h"
#include "ui/settings_state.h"

class QQmlEngine;

namespace palvero::ui {

class Screens : public QObject {
    Q_OBJECT
public:
    explicit Screens(ChatNode *node, QObject *parent = nullptr);
    // Gives the engine every state object and the avatar pictures.
    void provideTo(QQmlEngine &engine);

    ConversationState &conversation() { return _conversation; }
    Composer &composer() { return _composer; }
    HomeState &home() { return _home; }
    ProfileState &profile() { return _profile; }
    AvatarState &avatars() { return _avatars; }
    SettingsState &settings() { return _settings; }
    GroupsState &groups() { return _groups; }

private:
    ConversationState _conversation;
    Composer _composer;
    HomeState _home;
    AvatarState _avatars;
    ProfileState _profile;
    SettingsState _settings;
    GroupsState _groups;
};

} // namespace palvero::ui
