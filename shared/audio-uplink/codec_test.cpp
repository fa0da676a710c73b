/*
 * Checks the packet layout byte by byte, then how pushes, flushes and the finish divide a segment
 * into packets, and which input is refused. The helpers build 16-bit test tones and read headers
 * back into comparable values, so that a packet can be checked in one line. The last test decodes
 * a whole segment with Opus and measures how close the result is to the input.
 */
#include "shared/audio-uplink/codec.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

namespace tsr::audio_uplink {
namespace {

// Expected values are written in this order: segment, sequence, position, pre-skip, frame count,
// flags.
struct Header {
    std::uint64_t segment;
    std::uint32_t sequence, position;
    std::uint16_t pre_skip;
    std::uint8_t count, flags;
    bool operator==(const Header&) const = default;
};

std::uint64_t le(const Packet& p, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[at + i]) << (8 * i);
    return v;
}

Header header(const Packet& p) {
    // Byte 18 is the frame count, so this ties the packet's size to its own header on each read.
    EXPECT_EQ(p.size(), kHeaderBytes + kFrameBytes * p[18]);
    return {le(p, 0, 8), std::uint32_t(le(p, 8, 4)), std::uint32_t(le(p, 12, 4)), std::uint16_t(le(p, 16, 2)), p[18],
            p[19]};
}

std::vector<std::uint8_t> tone(std::size_t samples, double hz = 440, double amplitude = 8000, std::size_t from = 0) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = from; i < from + samples; ++i) {
        // Scales the sine to 16-bit range; the two bytes go out low one first, as push_pcm reads
        // them.
        auto s = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * double(i) / kSampleRate));
        out.push_back(std::uint8_t(s & 0xff));
        out.push_back(std::uint8_t((s >> 8) & 0xff));
    }
    return out;
}

UplinkEncoder encoder(std::uint64_t id = 9) {
    auto e = UplinkEncoder::create(id);
    EXPECT_TRUE(e) << e.error();
    // The encoder can't be copied, so it has to be moved out of the result.
    return std::move(*e);
}

TEST(UplinkPacket, HeaderLayoutIsLittleEndian) {
    Frame f;
    f.fill(0xab);
    Frame frames[] = {f, f};
    auto p = pack_uplink_packet({0x0102030405060708ull, 0x0a0b0c0d, 0x11223344, 104, 3}, frames);
    ASSERT_EQ(p.size(), 180u);
    // The last four bytes are the pre-skip 104 in two bytes, then 2 frames and flags 3.
    const std::uint8_t head[] = {8, 7, 6, 5, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 0x44, 0x33, 0x22, 0x11, 104, 0, 2, 3};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin()));
    EXPECT_EQ(p[20], 0xab);
    EXPECT_EQ(p.back(), 0xab);
}

TEST(UplinkEncoder, PacketEdgeCases) {
    {  // one full chunk: one packet at once, then a one-frame final packet
        auto e = encoder();
        // 1600 samples are exactly five frames, so the packet comes from the push itself.
        auto p = e.push_pcm(tone(1600));
        ASSERT_TRUE(p);
        ASSERT_EQ(p->size(), 1u);
        EXPECT_EQ(header((*p)[0]), (Header{9, 0, 1600, 104, 5, 1}));
        EXPECT_EQ((*p)[0].size(), 420u);
        auto f = e.finish();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->size(), 1u);
        // The extra frame holds no new input, only the lookahead: the position stays at 1600 while
        // 1920 samples have been encoded.
        EXPECT_EQ(header((*f)[0]), (Header{9, 1, 1600, 0, 1, 2}));
        EXPECT_EQ(e.encoded_samples(), 1920u);
    }
    {  // a short segment: one packet that is first and final
        auto e = encoder();
        ASSERT_TRUE(e.push_pcm(tone(100))->empty());
        auto f = e.finish();
        ASSERT_EQ(f->size(), 1u);
        // 100 + 104 samples fit in one frame; flags 3 are first and final together.
        EXPECT_EQ(header((*f)[0]), (Header{9, 0, 100, 104, 1, 3}));
    }
    {  // four frames pending and two still to encode: the four go first
        auto e = encoder();
        ASSERT_TRUE(e.push_pcm(tone(1280 + 300))->empty());
        ASSERT_EQ(e.pending_frames(), 4u);
        auto f = e.finish();
        ASSERT_EQ(f->size(), 2u);
        EXPECT_EQ(header((*f)[0]), (Header{9, 0, 1280, 104, 4, 1}));
        // 1580 + 104 samples need six frames, one more than a packet holds, so the last two travel
        // alone.
        EXPECT_EQ(header((*f)[1]), (Header{9, 1, 1580, 0, 2, 2}));
    }
    {  // nothing pushed: nothing to finish, and not twice
        auto e = encoder();
        EXPECT_TRUE(e.finish()->empty());
        EXPECT_EQ(e.finish().error(), "already_ended");
    }
}

TEST(UplinkEncoder, RefusedInput) {
    EXPECT_EQ(UplinkEncoder::create(0).error(), "invalid_segment");
    auto e = encoder();
    EXPECT_EQ(e.push_pcm({}).error(), "invalid_pcm");
    EXPECT_EQ(e.push_pcm(std::vector<std::uint8_t>(3)).error(), "invalid_pcm");
    // A refused push must not count towards the total, or the next one wouldn't fit.
    EXPECT_EQ(e.push_pcm(std::vector<std::uint8_t>(2 * 960'001)).error(), "invalid_pcm");
    // The limit counts everything pushed: 960,000 fit, one more does not.
    ASSERT_TRUE(e.push_pcm(std::vector<std::uint8_t>(2 * 959'999)));
    // Two samples with room for one: the push is refused whole, and the single sample after it
    // still fits.
    EXPECT_EQ(e.push_pcm(std::vector<std::uint8_t>(4)).error(), "invalid_pcm");
    ASSERT_TRUE(e.push_pcm(std::vector<std::uint8_t>(2)));
    ASSERT_TRUE(e.finish());
    // One more sample is refused here both because the segment has ended and because it is full.
    EXPECT_EQ(e.push_pcm(std::vector<std::uint8_t>(2)).error(), "invalid_pcm");
}

TEST(UplinkEncoder, FlushPacksPendingFramesOnce) {
    auto e = encoder(3);
    // Two frames of 320 and 60 samples left over, which the flush leaves in the buffer.
    ASSERT_TRUE(e.push_pcm(tone(700)));
    auto p = e.flush_pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(header(*p), (Header{3, 0, 640, 104, 2, 1}));
    EXPECT_FALSE(e.flush_pending());
    auto f = e.finish();
    ASSERT_EQ(f->size(), 1u);
    // 700 + 104 samples round up to three frames; two have gone out, so one is left. The flushed
    // packet used sequence 0, so this one has sequence 1 and no pre-skip.
    EXPECT_EQ(header((*f)[0]), (Header{3, 1, 700, 0, 1, 2}));
}

// Decoding a segment's packets the way the service does (skip 104 samples,
// keep up to the final position) gives the input back.
TEST(UplinkEncoder, RoundTripThroughTheDecoder) {
    // Not a multiple of the frame size, so the end of the segment needs padding.
    const std::size_t n = 16000 + 777;
    auto pcm = tone(n, 300, 6000);
    auto e = encoder(1);
    std::vector<Packet> packets;
    // 3200 bytes are 1600 samples, one full packet per push; the last push brings the remaining
    // 777 samples.
    for (std::size_t at = 0; at < pcm.size(); at += 3200) {
        auto part = std::span(pcm).subspan(at, std::min<std::size_t>(3200, pcm.size() - at));
        auto p = e.push_pcm(part);
        ASSERT_TRUE(p);
        packets.insert(packets.end(), p->begin(), p->end());
    }
    auto f = e.finish();
    ASSERT_TRUE(f);
    packets.insert(packets.end(), f->begin(), f->end());

    int err = 0;
    // One decoder serves the whole segment, because Opus carries state from frame to frame.
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<std::int16_t> out;
    std::uint32_t final_position = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto h = header(packets[i]);
        EXPECT_EQ(h.sequence, i);
        for (int k = 0; k < h.count; ++k) {
            std::int16_t frame[kFrameSamples];
            int got = opus_decode(dec, packets[i].data() + kHeaderBytes + k * kFrameBytes, kFrameBytes, frame,
                                  kFrameSamples, 0);
            ASSERT_EQ(got, int(kFrameSamples));
            out.insert(out.end(), frame, frame + got);
        }
        if (h.flags & kFlagFinal) final_position = h.position;
    }
    opus_decoder_destroy(dec);
    ASSERT_EQ(final_position, n);
    // 53 frames give 16,960 samples, enough for the 16,777 of input plus the 104 skipped.
    ASSERT_GE(out.size(), n + kPreSkip);
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double x = std::int16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        // Decoded sound lags the input by the pre-skip; comparing without this shift would count
        // the delay as noise.
        double y = out[i + kPreSkip];
        signal += x * x;
        noise += (x - y) * (x - y);
    }
    double snr = 10 * std::log10(signal / noise);
    // Opus is lossy, so samples can't be compared for equality; 10 dB means the signal has ten
    // times the energy of the error.
    EXPECT_GT(snr, 10.0) << "SNR " << snr << " dB";
}

}  // namespace
}  // namespace tsr::audio_uplink
