#include "messagebox.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdio>

namespace sorvel::shell {

namespace {
MessageBoxHook &hook()
{
    static MessageBoxHook h;
    return h;
}
} // namespace

void SetMessageBoxHook(MessageBoxHook h)
{
    hook() = std::move(h);
}

bool IsHeadless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void ShowBox(QWidget *parent, const QString &text, const QString &caption, QMessageBox::Icon icon)
{
    if (IsHeadless()) {
        // exec() would wait for ever for a click that cannot come.
        std::fprintf(stderr, "%s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(stderr);
        return;
    }
    // A hidden parent would keep the box off screen on some window managers.
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent && parent->isVisible() ? parent : nullptr);
    box.exec();
}

void ShowMessageBox(QWidget *parent, const QString &text, QMessageBox::Icon icon)
{
    if (hook()) {
        hook()(text, icon);
        return;
    }
    ShowBox(parent, text, QStringLiteral("Sorvel"), icon);
}

} // namespace sorvel::shell
