#pragma once
// The system's socket address types and conversions (sockaddr_in, inet_pton, ntohs ...).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
