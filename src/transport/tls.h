// TLS client over any ByteStream (a socket, or another TLS stream for STARTTLS
// inside direct TLS), with OpenSSL reaching the lower stream through a BIO of
// our own that maps "would block" to a BIO retry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "transport/bytestream.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace nw::transport {

class TlsStream final : public ByteStream {
public:
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Handshakes over `lower` and checks the certificate for `serverName`;
    // a TimedOut error once `deadline` passes.
    static Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<ByteStream> lower,
                                                       const std::string& serverName, Clock::time_point deadline);

    Result<Attempt> tryRead(char* buf, size_t len) override;
    Result<Attempt> tryWrite(const char* buf, size_t len) override;
    Result<void> waitReadable(Clock::time_point deadline) override;
    Result<void> waitWritable(Clock::time_point deadline) override;
    Result<void> close() override;
    bool isTls() const override { return true; }
    // In this order: "tls-exporter" (RFC 9266), "tls-server-end-point" (RFC
    // 5929, when the certificate's signature names one hash function) and,
    // below TLS 1.3 only, "tls-unique" (RFC 5929). Below TLS 1.3 the two that
    // come from the handshake's secrets are given only when the extended
    // master secret was negotiated (RFC 7627): without it, a man in the
    // middle can make two sessions share them.
    std::vector<ChannelBinding> channelBindings() override;

private:
    enum class Want { Read, Write };

    explicit TlsStream(std::unique_ptr<ByteStream> lower);
    static int bioWrite(BIO* bio, const char* buf, int len);
    static int bioRead(BIO* bio, char* buf, int len);
    static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
    // The BIO through which OpenSSL reaches the lower stream.
    static BIO_METHOD* bioMethod();
    Result<void> waitLower(Want want, Clock::time_point deadline);
    // Text for a failed SSL call; call with mu_ held.
    std::string failureText(int sslError);
    // Whether a failed handshake met no TLS peer: its answer did not begin
    // with a TLS record, or it ended the connection before any answer.
    bool peerNotTls() const;

    std::unique_ptr<ByteStream> lower_;
    SSL* ssl_ = nullptr;
    // Held for one SSL call at a time, never across a wait.
    std::mutex mu_;
    // What the last read and the last write attempt were blocked on.
    Want readWants_ = Want::Read;
    Want writeWants_ = Want::Write;
    std::string lowerError_;  // set by the BIO when the lower stream fails
    bool lowerEof_ = false;   // set by the BIO when the lower stream ended
    // The first byte the peer sent, once it sent one.
    std::string firstByte_;
    bool closed_ = false;
};

// Whether `bytes`, the first a peer sent, begin a TLS record: its content
// type (change_cipher_spec, 20, to heartbeat, 24) and, when a second byte
// is there, the major version 3.
bool startsTlsRecord(std::string_view bytes);

}  // namespace nw::transport
