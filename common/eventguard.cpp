/*
 * Writes one-line failure notes to standard error and puts the exception in flight into words for
 * them. Both reporters share one helper, which takes a null text as empty and ignores failed
 * writes.
 */
#include "eventguard.h"

#include <cstring>
#include <exception>
#include <new>
#include <unistd.h>

namespace sorvel::common {

namespace {

// write(2) directly: no buffer to allocate, safe in any thread.
void report(const char *prefix, const char *what) noexcept
{
    const char *text = what ? what : "";
    [[maybe_unused]] ssize_t n = ::write(2, prefix, std::strlen(prefix));
    n = ::write(2, text, std::strlen(text));
    n = ::write(2, "\n", 1);
}

} // namespace

void ReportStoppedException(const char *what) noexcept
{
    report("sorvel: stopped at the event loop and dropped: ", what);
}

void ReportEndedByException(const char *what) noexcept
{
    report("sorvel: ended a connection or request: ", what);
}

const char *CurrentExceptionText() noexcept
{
    try {
        // Rethrows the exception being handled to sort it by type; outside a handler this would
        // end the program through std::terminate.
        throw;
    } catch (const std::bad_alloc &) {
        return "out of memory";
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

} // namespace sorvel::common
