#pragma once
// A main form on a temporary program folder, with boxes, the URL opener and the quit call
// recorded instead of reaching the desktop.

#include "loopbackports.h"
#include "httpserver.h"
#include "platform.h"
#include "settingsstore.h"
#include "tfrmsorvel.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

// Readable texts in failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

struct RecordedBox
{
    QString text;
    QString caption;
    QMessageBox::Icon icon;
};

class ShellFixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString iniPath() const { return dir.filePath(QStringLiteral("sorvel.ini")); }

    // Writes sorvel.ini with the given lines, CR LF after each, owner-only as the program
    // makes it (Windows refuses a settings file that another account may read).
    void writeIni(const QByteArrayList &lines)
    {
        QFile f(iniPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sorvel::platform::MakeOwnerOnly(f.handle()));
        for (const QByteArray &l : lines)
            f.write(l + "\r\n");
    }

    // A settings file with Port=0 (a port of the system's choosing, which make() reads from
    // the start line), the default key and the given extra lines.
    void writeUsualIni(const QByteArrayList &extra = {})
    {
        port = 0;
        QByteArrayList lines{"Port=0", QByteArray("RandKey=") + sorvel::settings::DefaultRandKey};
        lines += extra;
        writeIni(lines);
    }

    QByteArray readIni() const
    {
        QFile f(iniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    sorvel::shell::TShellHooks hooks()
    {
        sorvel::shell::TShellHooks h;
        h.appDir = dir.path();
        h.box = [this](const QString &text, const QString &caption, QMessageBox::Icon icon) {
            boxes.push_back({text, caption, icon});
        };
        h.openUrl = [this](const QUrl &url) { opened.push_back(url); };
        h.quit = [this] { ++quits; };
        h.notificationArea = notificationArea;
        return h;
    }

    // The form on the settings written; on Port=0, `port` is the one its start line names.
    sorvel::shell::TFrmSorvel &make() { return make(hooks()); }
    sorvel::shell::TFrmSorvel &make(const sorvel::shell::TShellHooks &h)
    {
        form = std::make_unique<sorvel::shell::TFrmSorvel>(h);
        for (const QString &line : logLines())
            if (const quint16 bound = reportedPort(line.toUtf8() + '\n', SorvelBoundPortLine)) {
                port = bound;
                break;
            }
        return *form;
    }

    QStringList logLines()
    {
        form->flushLog();
        const QString text = form->Memo1->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    static bool accepts(quint16 p)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, p);
        return s.waitForConnected(5000);
    }

    QTemporaryDir dir;
    quint16 port = 0;
    std::optional<bool> notificationArea = true;
    std::vector<RecordedBox> boxes;
    std::vector<QUrl> opened;
    int quits = 0;
    std::unique_ptr<sorvel::shell::TFrmSorvel> form;
};
