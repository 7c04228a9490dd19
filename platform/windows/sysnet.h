#pragma once
// The system's socket address types and conversions (sockaddr_in, inet_pton, ntohs ...):
// Winsock's.
#include <winsock2.h>
#include <ws2tcpip.h>
