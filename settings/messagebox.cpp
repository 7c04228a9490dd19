#include "messagebox.h"

#include <QGuiApplication>

#include <cstdio>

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

void ShowMessageBox(QWidget *parent, const QString &text, QMessageBox::Icon icon)
{
    if (hook()) {
        hook()(text, icon);
        return;
    }
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // exec() would wait for ever for a click that cannot come.
        std::fprintf(stderr, "Sorvel: %s\n", text.toUtf8().constData());
        std::fflush(stderr);
        return;
    }
    QMessageBox box(icon, QStringLiteral("Sorvel"), text, QMessageBox::Ok, parent);
    box.exec();
}
