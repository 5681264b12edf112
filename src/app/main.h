#pragma once
// Entry point of the App library, called by the launcher once its application object exists.

#include <QCoro/QCoroTask>
#include <memory>

namespace palvero {

class ChatNode;

int main(); // runs the program on the current application object; returns the exit code

// Profile, identity, store, log, settings, then the started node; fails with the step's error.
QCoro::Task<std::unique_ptr<ChatNode>> _startNode();

} // namespace palvero
