#pragma once
// The relay side's texts for table tests, without sockets: the key, and answers as the
// relays of this project write them.

#include "cipher.h"

#include <QByteArray>

// Parses the public default key into KeyTable once per process.
void UseDefaultKey();

// The body of a relay's answer as the relays of this project write it: "|", the plain
// answer enciphered from `start`, "|", and the key check of the plain answer.
QByteArray RelayAnswerBody(const QByteArray &plain, char start = ' ', const sorvel::cipher::TKeyTable &table = sorvel::cipher::KeyTable);

// Body of a raw HTTP request (after the empty line).
QByteArray bodyOf(const QByteArray &rawRequest);
