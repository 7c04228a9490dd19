#pragma once
// A short run of a program that ends by itself.

#include <QByteArray>
#include <QString>
#include <QStringList>

struct ProgramRun
{
    int exitCode = -1; // -1: it crashed, did not start or did not end in time
    QByteArray out;
    QByteArray err;
};

// Runs `program` with `args` and waits up to `timeoutMs` for it to end (killed after that).
ProgramRun runProgram(const QString &program, const QStringList &args, int timeoutMs = 10000);
