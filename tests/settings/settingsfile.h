#pragma once
// A settings file in a temporary folder of its own, for the settings store's tests.

#include "settingsstore.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class SettingsFile : public ::testing::Test
{
protected:
    QString path(const QString &name = QStringLiteral("sorvel.ini")) const { return m_dir.filePath(name); }

    void writeFile(const QByteArray &bytes, const QString &name = QStringLiteral("sorvel.ini")) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    QByteArray readFile(const QString &name = QStringLiteral("sorvel.ini")) const
    {
        QFile f(path(name));
        if (!f.open(QIODevice::ReadOnly))
            return "<unreadable>";
        return f.readAll();
    }

    // Load the bytes, save them back and return the file's new contents.
    QByteArray roundTrip(const QByteArray &bytes)
    {
        writeFile(bytes);
        sorvel::settings::TSettingsList s;
        sorvel::settings::LoadSettings(s, path());
        sorvel::settings::SaveSettings(s, path());
        return readFile();
    }

    QTemporaryDir m_dir;
};
