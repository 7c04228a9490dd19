#pragma once
// The relay's own settings: "sorvel-relay.ini" beside the executable, Name=Value lines in
// the format of the proxy's settings file.

#include "cipher.h"

#include <QByteArray>
#include <QString>

namespace sorvel::relay {

inline constexpr char RelayIniName[] = "sorvel-relay.ini";

struct RelayConfig
{
    cipher::TKeyTable keyTable{};
    bool allowPrivateTargets = false; // "AllowPrivateTargets=1"
    QByteArray user;                  // "User" and "Password": Basic authentication that the
    QByteArray password;              // standalone mode requires of its clients
    QByteArray caFile;                // "CaFile": a PEM bundle that https targets are checked
                                      // against instead of the system's
    // Standalone mode: origin connections stay open for the next request to the same origin
    // ("KeepOriginConnections=0" closes each after its answer), at most this long idle
    // ("OriginIdleSeconds", 1 to 3600).
    bool keepOriginConnections = true;
    int originIdleSeconds = 30;
};

// Reads the settings file at `iniPath` (a missing file means every default). The key text is
// "RandKey", or the default key when it is absent or empty. Returns false with a message
// when the file cannot be read or the key text is not 128 comma-separated integers.
bool LoadRelayConfig(const QString &iniPath, RelayConfig &config, QByteArray &error);

// Whether an "Authorization" header value carries the configured Basic credentials. The
// comparison takes the same time whatever the supplied text holds.
bool CheckBasicAuth(QByteArrayView authorizationValue, const RelayConfig &config);

} // namespace sorvel::relay
