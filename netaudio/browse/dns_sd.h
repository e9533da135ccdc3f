// The DNS-SD calls the browse, the routing client and the Domain Manager
// discovery use, answered by our own multicast DNS querier: no daemon, each
// operation talks to the network itself.
//
// What callers rely on:
// - every operation has one descriptor (DNSServiceRefSockFD) that becomes
//   readable when results are pending (it also wakes for the querier's own
//   retransmissions and cache expiry; a call then delivers nothing);
// - results are delivered only inside DNSServiceProcessResult, on the calling
//   thread; the call never blocks;
// - browse results carry kDNSServiceFlagsAdd for an added instance and the
//   index of the interface the answer arrived on. An instance whose SRV or
//   TXT record changes is reported again with kDNSServiceFlagsAdd, so that a
//   caller that resolves on "add" learns the new data;
// - answers count only from the local link (a sender on the subnet of the
//   interface they arrived on), and an operation's first query leaves 20 to
//   120 ms after it starts.
//
// An operation is used by one thread at a time; DNSServiceReconfirmRecord may
// be called from any thread.
#pragma once

#include <cstdint>

typedef struct _DNSServiceRef_t *DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef int32_t DNSServiceErrorType;

enum {
    kDNSServiceFlagsMoreComing = 0x1,
    kDNSServiceFlagsAdd = 0x2,
    kDNSServiceFlagsDefault = 0x4,
    kDNSServiceFlagsLongLivedQuery = 0x100,
    kDNSServiceFlagsForceMulticast = 0x400,
};

enum {
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_BadState = -65542,
    kDNSServiceErr_BadFlags = -65543,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_NotInitialized = -65545,
    kDNSServiceErr_BadInterfaceIndex = -65565,
};

enum {
    kDNSServiceType_A = 1,
    kDNSServiceType_PTR = 12,
    kDNSServiceType_TXT = 16,
    kDNSServiceType_SRV = 33,
    kDNSServiceType_ANY = 255,
};

enum { kDNSServiceClass_IN = 1 };

enum {
    kDNSServiceInterfaceIndexAny = 0,
};

// Buffer sizes: a full domain name in escaped text form, and one instance
// name label.
enum {
    kDNSServiceMaxServiceName = 64,
    kDNSServiceMaxDomainName = 1009,
};

typedef void (*DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                      const char *serviceName, const char *regtype,
                                      const char *replyDomain, void *context);

// port is in network byte order.
typedef void (*DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                       const char *fullname, const char *hosttarget,
                                       uint16_t port, uint16_t txtLen,
                                       const unsigned char *txtRecord, void *context);

typedef void (*DNSServiceQueryRecordReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex,
                                           DNSServiceErrorType errorCode, const char *fullname,
                                           uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                           const void *rdata, uint32_t ttl, void *context);

// Browses for instances of regtype ("_netaudio-cmc._udp") in domain (null or
// "local"). interfaceIndex 0 browses on every IPv4 interface that is up.
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char *regtype,
                                     const char *domain, DNSServiceBrowseReply callBack,
                                     void *context);

// Resolves an instance to host target, port and TXT record. Keeps asking
// until deallocated; each answer (and each later change) is delivered.
DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context);

// Asks for the records of one name and type; additions carry
// kDNSServiceFlagsAdd, expired or withdrawn records come without it.
DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char *fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void *context);

// -1 for a null reference.
int DNSServiceRefSockFD(DNSServiceRef sdRef);

// Reads what arrived, runs the querier's timers and delivers the pending
// results through the operation's callback. Never blocks.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);

// Ends the operation; allowed inside its own callback. Null is ignored.
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

// "<service>.<regtype>.<domain>." with dots and backslashes in service
// escaped; fullName holds kDNSServiceMaxDomainName bytes.
DNSServiceErrorType DNSServiceConstructFullName(char *fullName, const char *service,
                                                const char *regtype, const char *domain);

// Tells every running operation that the record may be stale: they ask for
// it again at once, and drop it (reported as removed) only when no answer
// confirms it within ten seconds.
DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                              const char *fullname, uint16_t rrtype,
                                              uint16_t rrclass, uint16_t rdlen,
                                              const void *rdata);

// 1 when the TXT record has an entry whose key equals key (ignoring case).
int TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key);

// The value of key and its length; null when the key is absent or has no
// "=" (a key with "=" and nothing after gives a non-null pointer and 0).
const void *TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key,
                                 uint8_t *valueLen);
