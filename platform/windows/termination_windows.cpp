// The Windows side of termination.h: a hidden top-level window of its own hears the end of
// the session and close messages sent to the process; a filter on the program's own windows
// turns a close message that no click on a close button sent into the same request, and
// keeps the session messages to itself, so that Qt's own handling of them (which asks the
// windows to close, and the main window only hides) does not come first.

#include "termination.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include <windows.h>

#include <set>

namespace sorvel::platform {

struct TTerminationWatcher::Impl : QAbstractNativeEventFilter
{
    TTerminationWatcher *q = nullptr;
    HWND window = nullptr;
    bool sessionEnded = false;
    std::set<HWND> closingByUser; // windows whose close button (SC_CLOSE) is being handled

    void requestQuit() { emit q->quitRequested(); }

    // Qt names the classes of its windows "Qt<version>..." (Qt642QWindowIcon and the like).
    static bool isQtWindow(HWND hwnd)
    {
        wchar_t name[64];
        const int n = GetClassNameW(hwnd, name, 64);
        return n >= 2 && name[0] == L'Q' && name[1] == L't';
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto *self = reinterpret_cast<Impl *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) {
            switch (message) {
            case WM_QUERYENDSESSION:
                return TRUE;
            case WM_ENDSESSION:
                // Windows ends the process once this returns: the quit happens within.
                if (wParam && !self->sessionEnded) {
                    self->sessionEnded = true;
                    self->requestQuit();
                }
                return 0;
            case WM_CLOSE:
                self->requestQuit();
                return 0; // the window stays until the program ends
            default:
                break;
            }
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override
    {
        if (type != "windows_generic_MSG")
            return false;
        const MSG *m = static_cast<const MSG *>(message);
        if (!m->hwnd || m->hwnd == window || !isQtWindow(m->hwnd))
            return false; // its own procedure answers; the system's windows (the IME's) are theirs
        switch (m->message) {
        case WM_SYSCOMMAND:
            if ((m->wParam & 0xFFF0) == SC_CLOSE)
                closingByUser.insert(m->hwnd);
            return false;
        case WM_CLOSE:
            // The close button (or Alt+F4) sends SC_CLOSE first: that close keeps its own
            // meaning (the main window hides).
            if (closingByUser.erase(m->hwnd))
                return false;
            if (result)
                *result = 0;
            requestQuit();
            return true;
        case WM_QUERYENDSESSION:
            if (result)
                *result = TRUE;
            return true;
        case WM_ENDSESSION:
            if (result)
                *result = 0;
            if (m->wParam && !sessionEnded) {
                sessionEnded = true;
                requestQuit();
            }
            return true;
        default:
            return false;
        }
    }
};

TTerminationWatcher::TTerminationWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    d->q = this;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    static const wchar_t ClassName[] = L"SorvelTerminationWatcher";
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &Impl::windowProc;
    cls.hInstance = instance;
    cls.lpszClassName = ClassName;
    RegisterClassExW(&cls); // fails harmlessly when a watcher registered it before
    // Top-level (not message-only), so that the session's messages and taskkill reach it;
    // never shown.
    d->window = CreateWindowExW(0, ClassName, L"Sorvel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (d->window)
        SetWindowLongPtrW(d->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(d.get()));
    else
        qWarning("sorvel: cannot make the window that hears the end of the session: error %lu", GetLastError());
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installNativeEventFilter(d.get());
}

TTerminationWatcher::~TTerminationWatcher()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(d.get());
    if (d->window) {
        SetWindowLongPtrW(d->window, GWLP_USERDATA, 0);
        DestroyWindow(d->window);
    }
}

bool TTerminationWatcher::isActive() const
{
    return d->window != nullptr;
}

} // namespace sorvel::platform
