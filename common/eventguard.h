#pragma once
// No exception ever crosses the Qt event loop. Handlers that can fail for want of memory
// catch it where they know what to end (a request, a connection); this is what is left for
// everything else: the event is dropped, a word goes to standard error, the program goes on.

#include <QEvent>
#include <QObject>

#include <exception>
#include <new>

namespace sorvel::common {

// Says on standard error that an exception was stopped at the event loop, without
// allocating (the failure may be one of memory).
void ReportStoppedException(const char *what) noexcept;
// The same for one that ended a connection or a request where it arose.
void ReportEndedByException(const char *what) noexcept;

// The text of the exception being handled, for the reports.
const char *CurrentExceptionText() noexcept;

// Runs `call`; whatever it raises is reported and goes no further. Returns false then.
template <class F>
bool RunGuarded(F &&call) noexcept
{
    try {
        call();
        return true;
    } catch (const std::bad_alloc &) {
        ReportStoppedException("out of memory");
    } catch (const std::exception &e) {
        ReportStoppedException(e.what());
    } catch (...) {
        ReportStoppedException("an unknown exception");
    }
    return false;
}

// The application object of either program (QApplication, QCoreApplication), with every
// event delivery, in every thread, run guarded.
template <class Base>
class TGuardedApplication : public Base
{
public:
    using Base::Base;
    bool notify(QObject *receiver, QEvent *event) override
    {
        bool handled = false;
        RunGuarded([&] { handled = Base::notify(receiver, event); });
        return handled;
    }
};

} // namespace sorvel::common
