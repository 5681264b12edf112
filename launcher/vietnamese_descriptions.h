#pragma once
// While Qt's own file dialog is up, file types are described in Vietnamese: the dialog's type
// column reads the system's descriptions in the default locale's language, which is otherwise
// the session's (often English on office machines set up in English).

#include <QLocale>

namespace palvero::launcher {

class VietnameseDescriptions {
public:
    VietnameseDescriptions() { QLocale::setDefault(QLocale(QLocale::Vietnamese, QLocale::Vietnam)); }
    ~VietnameseDescriptions() { QLocale::setDefault(_before); }
    VietnameseDescriptions(const VietnameseDescriptions &) = delete;
    VietnameseDescriptions &operator=(const VietnameseDescriptions &) = delete;

private:
    QLocale _before;
};

} // namespace palvero::launcher
