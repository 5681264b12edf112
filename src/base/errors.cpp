/*
 * Rethrows the stored exception so that the catch clauses can pick its text by type; null gives an
 * empty string.
 */
#include "base/errors.h"

namespace palvero {

QString errorText(const std::exception_ptr &error)
{
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace palvero
