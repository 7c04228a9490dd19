#pragma once
// How an answer reaches the browser: the one interface between a request's owner and its
// connection. An answer is a head, body pieces, then its end, or an abort; a writer that
// cannot take more at once says so, and calls the drained handler when it can, so that an
// answer may be handed over whole or streamed as its bytes arrive.

#include <QByteArray>
#include <functional>

namespace sorvel::proxy {

class AnswerWriter
{
public:
    // Queues the status line, header lines and empty line; they leave with the first body
    // piece or with end().
    virtual void writeHead(QByteArray head) = 0;
    // Queues body bytes and starts sending them. True while more may be written now; after
    // false, wait for the drained handler before writing more.
    virtual bool writeBody(QByteArray piece) = 0;
    // The answer is complete. The connection stays open for the browser's next request when
    // the browser asked for keep-alive and `mayKeepAlive` says its end is known; otherwise
    // its sending side shuts down once every byte has left.
    virtual void end(bool mayKeepAlive) = 0;
    // A whole answer: head, body and end at once, so that its head can say when the
    // connection closes after it.
    virtual void writeWhole(QByteArray head, QByteArray body, bool mayKeepAlive) = 0;
    // The answer cannot be completed: the connection is reset at once, without its end.
    virtual void abort() = 0;
    // Called once the bytes queued have mostly left after writeBody returned false.
    virtual void setDrainedHandler(std::function<void()> drained) = 0;

protected:
    ~AnswerWriter() = default;
};

} // namespace sorvel::proxy
