#pragma once
// How much the upload spool may take of its file system: all of it together leaves at least
// a reserve free (1 GiB, or a tenth of the file system when that is larger), so that large
// or many uploads cannot fill the disk that the user's other programs write to.

#include <QtGlobal>

namespace sorvel::proxy::spoolcap {

constexpr qint64 MinReserve = qint64(1) << 30;

// The space the spool leaves free on a file system of `total` bytes.
qint64 reserve(qint64 total);

// Whether the spool may take `more` bytes now. `claimed`: bytes all spools of the process
// hold or have been promised (declared lengths); `written`: those of them already on the
// disk, which `freeBytes` (the free space now, as the system reports it) no longer holds.
bool mayTake(qint64 more, qint64 claimed, qint64 written, qint64 freeBytes, qint64 total);

} // namespace sorvel::proxy::spoolcap
