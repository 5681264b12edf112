#pragma once
// Entry point of the App library, called by the launcher once its application object exists.

namespace palvero {

int main(); // runs the program on the current application object; returns the exit code

} // namespace palvero
