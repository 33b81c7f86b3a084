#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "FoundationTestSupport.h"
#include "ostra/MiniPBCoder.h"
#include "ostra/PBReader.h"
#include "ostra/PBUtility.h"
#include "ostra/PBWriter.h"
#include "ostra/ValueBuffer.h"
#include "ostra/ValueLocator.h"

namespace {

using ostra::KeyValueMap;
using ostra::MiniPBCoder;
using ostra::PBReader;
using ostra::PBWriter;
using ostra::StoreLogLevel;
using ostra::ValueBuffer;
using ostra::ValueLocator;
using ostra::test::ScopedStoreLog;
using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A record: varint key length, key, varint value length, value (lengths below 128).
Bytes record(const std::string& key, const Bytes& value) {
    return Bytes{static_cast<uint8_t>(key.size())} + bytesOf(key) + Bytes{static_cast<uint8_t>(value.size())} + value;
}

const Bytes kHolder = {0xff, 0xff, 0xff, 0x07};

template <typename Exception, typename Call>
std::string thrownText(Call call) {
    try {
        call();
    } catch (const Exception& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other exception: ") + error.what();
    }
    return "nothing thrown";
}

// ---- Varints ------------------------------------------------------------------------------------

TEST(PBReaderTest, Varint32Table) {
    const struct {
        Bytes input;
        int32_t value;
        size_t consumed;
    } cases[] = {
        {{0x00}, 0, 1},
        {{0x01}, 1, 1},
        {{0x7f}, 127, 1},
        {{0x80, 0x01}, 128, 2},
        {{0xff, 0x7f}, 16383, 2},
        {{0x80, 0x80, 0x01}, 16384, 3},
        {{0xff, 0xff, 0xff, 0x07}, 0x00FFFFFF, 4},
        {{0xff, 0xff, 0xff, 0x7f}, (1 << 28) - 1, 4},
        {{0x80, 0x80, 0x80, 0x80, 0x01}, 1 << 28, 5},
        {{0xff, 0xff, 0xff, 0xff, 0x07}, INT32_MAX, 5},
        {{0xff, 0xff, 0xff, 0xff, 0x0f}, -1, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x08}, INT32_MIN, 5},
        // The fifth byte's bits above 2^32 are cut.
        {{0x80, 0x80, 0x80, 0x80, 0x70}, 0, 5},
        // Ten-byte sign extensions: the last five bytes are read and dropped.
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, -1, 10},
        {{0x80, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01}, INT32_MIN, 10},
        {{0xfe, 0xff, 0xff, 0xff, 0xff, 0x01}, -2, 6},
    };
    for (const auto& c : cases) {
        const Bytes input = c.input + Bytes{0x2a};
        PBReader reader(input.data(), input.size());
        EXPECT_EQ(reader.readVarint32(), c.value) << testing::PrintToString(c.input);
        EXPECT_EQ(reader.position(), c.consumed);
        EXPECT_EQ(reader.readRawByte(), 0x2a);
    }
}

TEST(PBReaderTest, MalformedAndCutVarints) {
    const Bytes tenHigh(10, 0xff);
    PBReader malformed(tenHigh.data(), tenHigh.size());
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { malformed.readVarint32(); }),
              "InvalidProtocolBuffer malformed varint32");

    const Bytes cut = {0xff, 0xff};
    PBReader reader(cut.data(), cut.size());
    EXPECT_EQ(thrownText<std::out_of_range>([&] { reader.readVarint32(); }), "reach end, m_position: 2, m_size: 2");

    PBReader empty(nullptr, 0);
    EXPECT_EQ(thrownText<std::out_of_range>([&] { empty.readRawByte(); }), "reach end, m_position: 0, m_size: 0");
    EXPECT_TRUE(empty.isAtEnd());
}

TEST(PBWriterTest, VarintAndInt32Encodings) {
    const struct {
        int32_t value;
        Bytes varint32;
        Bytes int32;
    } cases[] = {
        {0, {0x00}, {0x00}},
        {127, {0x7f}, {0x7f}},
        {128, {0x80, 0x01}, {0x80, 0x01}},
        {0x00FFFFFF, {0xff, 0xff, 0xff, 0x07}, {0xff, 0xff, 0xff, 0x07}},
        {INT32_MAX, {0xff, 0xff, 0xff, 0xff, 0x07}, {0xff, 0xff, 0xff, 0xff, 0x07}},
        {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {INT32_MIN,
         {0x80, 0x80, 0x80, 0x80, 0x08},
         {0x80, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        uint8_t buffer[16] = {};
        PBWriter varint(buffer, sizeof(buffer));
        varint.writeVarint32(c.value);
        EXPECT_EQ(Bytes(buffer, buffer + varint.position()), c.varint32) << c.value;
        PBWriter int32(buffer, sizeof(buffer));
        int32.writeInt32(c.value);
        EXPECT_EQ(Bytes(buffer, buffer + int32.position()), c.int32) << c.value;
        EXPECT_EQ(ostra::int32Size(c.value), c.int32.size());
        // Both forms read back.
        PBReader reader(buffer, int32.position());
        EXPECT_EQ(reader.readInt32(), c.value);
    }
    uint8_t buffer[16] = {};
    PBWriter writer(buffer, sizeof(buffer));
    writer.writeVarint64(-1);
    EXPECT_EQ(writer.position(), 10u);
    writer.writeFixed32(0x01E73806);
    EXPECT_EQ(Bytes(buffer + 10, buffer + 14), (Bytes{0x06, 0x38, 0xe7, 0x01}));
}

TEST(PBUtilityTest, Varint32SizeBoundaries) {
    const struct {
        uint32_t value;
        uint32_t size;
    } cases[] = {{0, 1},          {127, 1},          {128, 2},          {16383, 2},   {16384, 3},
                 {(1u << 21) - 1, 3}, {1u << 21, 4}, {(1u << 28) - 1, 4}, {1u << 28, 5}, {UINT32_MAX, 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(ostra::varint32Size(c.value), c.size) << c.value;
        uint8_t buffer[8];
        PBWriter writer(buffer, sizeof(buffer));
        writer.writeUInt32(c.value);
        EXPECT_EQ(writer.position(), c.size) << c.value;
    }
}

TEST(PBReaderTest, FixedWidthAndBool) {
    const Bytes input = Bytes{0x00, 0x01, 0x96, 0x01} + Bytes{0, 0, 0, 0, 0, 0, 0xf8, 0x3f};
    PBReader reader(input.data(), input.size());
    EXPECT_FALSE(reader.readBool());
    EXPECT_TRUE(reader.readBool());
    EXPECT_TRUE(reader.readBool());  // any non-zero varint
    EXPECT_EQ(reader.readDouble(), 1.5);
    EXPECT_TRUE(reader.isAtEnd());

    uint8_t buffer[8];
    PBWriter writer(buffer, sizeof(buffer));
    writer.writeDouble(-2.25);
    PBReader back(buffer, sizeof(buffer));
    EXPECT_EQ(back.readDouble(), -2.25);
}

// ---- Length-prefixed reads ----------------------------------------------------------------------

TEST(PBReaderTest, LengthPrefixedReadsRefuseBadLengths) {
    const Bytes truncated = {0x05, 'a', 'b', 'c'};
    const Bytes negative = {0xff, 0xff, 0xff, 0xff, 0x0f, 'a'};
    const Bytes negativeLong = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    for (int form = 0; form < 4; ++form) {
        auto read = [form](PBReader& reader) {
            ValueLocator locator;
            switch (form) {
                case 0: reader.readData(); break;
                case 1: reader.readString(); break;
                case 2: reader.readKeyInto(locator); break;
                default: reader.readValueInto(locator); break;
            }
        };
        PBReader a(truncated.data(), truncated.size());
        EXPECT_EQ(thrownText<std::out_of_range>([&] { read(a); }), "InvalidProtocolBuffer truncatedMessage") << form;
        PBReader b(negative.data(), negative.size());
        EXPECT_EQ(thrownText<std::length_error>([&] { read(b); }), "InvalidProtocolBuffer negativeSize") << form;
        PBReader c(negativeLong.data(), negativeLong.size());
        EXPECT_EQ(thrownText<std::length_error>([&] { read(c); }), "InvalidProtocolBuffer negativeSize") << form;
    }
}

TEST(PBReaderTest, DataCopiesBorrowsAndExactForm) {
    const Bytes input = Bytes{0x03, 'x', 'y', 'z'} + Bytes{0x02, 'p', 'q'};
    PBReader reader(input.data(), input.size());
    ValueBuffer copy = reader.readData(true);
    EXPECT_EQ(copy.length(), 3u);
    EXPECT_NE(copy.getPtr(), input.data() + 1);
    EXPECT_EQ(std::memcmp(copy.getPtr(), "xyz", 3), 0);
    ValueBuffer view = reader.readData(false);
    EXPECT_TRUE(view.isBorrowed());
    EXPECT_EQ(view.getPtr(), input.data() + 5);
    EXPECT_TRUE(reader.isAtEnd());

    // Exact: the length must be all that is left.
    PBReader shortExact(input.data(), input.size());
    EXPECT_EQ(thrownText<std::out_of_range>([&] { shortExact.readData(true, true); }),
              "InvalidProtocolBuffer truncatedMessage");
    PBReader exact(input.data(), 4);
    EXPECT_EQ(exact.readData(true, true).length(), 3u);

    std::string reused = "previous content that is long enough to be on the heap";
    PBReader strings(input.data(), input.size());
    strings.readString(reused);
    EXPECT_EQ(reused, "xyz");
    EXPECT_EQ(strings.readString(), "pq");
}

TEST(PBReaderTest, SeekStopsAtTheEndAndKeepsThePosition) {
    const Bytes input(6, 0);
    PBReader reader(input.data(), input.size());
    reader.seek(4);
    EXPECT_EQ(thrownText<std::out_of_range>([&] { reader.seek(3); }), "OutOfSpace");
    EXPECT_EQ(reader.position(), 4u);
    reader.seek(2);
    EXPECT_TRUE(reader.isAtEnd());
    EXPECT_EQ(thrownText<std::out_of_range>([&] { reader.seek(std::numeric_limits<size_t>::max()); }), "OutOfSpace");
}

TEST(PBReaderTest, KeyAndValueFillTheLocator) {
    const Bytes input = Bytes{0xaa, 0xbb} + record("key", {1, 2, 3});
    PBReader reader(input.data(), input.size());
    reader.seek(2);
    ValueLocator locator;
    EXPECT_EQ(reader.readKeyInto(locator), "key");
    reader.readValueInto(locator);
    EXPECT_EQ(locator.m_offset, 2u);
    EXPECT_EQ(locator.m_keySize, 3u);
    EXPECT_EQ(locator.m_valueSize, 3u);
    EXPECT_EQ(locator.m_headerSize, 5u);
    EXPECT_TRUE(reader.isAtEnd());
    const ValueBuffer value = locator.view(input.data());
    EXPECT_TRUE(value.isBorrowed());
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(value.getPtr()), static_cast<const uint8_t*>(value.getPtr()) + 3),
              (Bytes{1, 2, 3}));
}

TEST(PBReaderTest, KeysTooLongForTheLocatorAreRefused) {
    // Key length 70000 does not fit 16 bits; it must not wrap to 4464.
    Bytes input = {0xf0, 0xa2, 0x04};
    input.resize(input.size() + 70000, 'k');
    input = input + Bytes{0x01, 0x01};
    PBReader reader(input.data(), input.size());
    ValueLocator locator;
    EXPECT_EQ(thrownText<std::length_error>([&] { reader.readKeyInto(locator); }), "InvalidProtocolBuffer sizeTooLarge");

    // 65535 fits the key field, but the header (3 + 65535 + 1) does not.
    Bytes edge = {0xff, 0xff, 0x03};
    edge.resize(edge.size() + 65535, 'k');
    edge = edge + Bytes{0x01, 0x01};
    PBReader edgeReader(edge.data(), edge.size());
    EXPECT_EQ(edgeReader.readKeyInto(locator).size(), 65535u);
    EXPECT_EQ(thrownText<std::length_error>([&] { edgeReader.readValueInto(locator); }),
              "InvalidProtocolBuffer sizeTooLarge");
}

// ---- Writer limits ------------------------------------------------------------------------------

TEST(PBWriterTest, RawDataPastTheEndThrowsAndWritesNothing) {
    uint8_t buffer[2] = {0xee, 0xee};
    PBWriter writer(buffer, sizeof(buffer));
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(thrownText<std::out_of_range>([&] { writer.writeRawData(data, 3); }),
              "m_position: 0, numberOfBytes: 3, m_size: 2");
    EXPECT_EQ(buffer[0], 0xee);
    EXPECT_EQ(buffer[1], 0xee);
    EXPECT_EQ(writer.position(), 0u);

    writer.writeRawData(data, 2);
    EXPECT_EQ(writer.spaceLeft(), 0u);
    EXPECT_EQ(thrownText<std::out_of_range>([&] { writer.writeRawByte(9); }), "m_position: 2 m_size: 2");
}

TEST(PBWriterTest, VarintCutByTheEndKeepsTheBytesWritten) {
    uint8_t buffer[3] = {0, 0, 0};
    PBWriter writer(buffer, sizeof(buffer));
    EXPECT_EQ(thrownText<std::out_of_range>([&] { writer.writeVarint32(0x00FFFFFF); }), "m_position: 3 m_size: 3");
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xff, 0xff, 0xff}));
}

TEST(PBWriterTest, StringAndDataArePrefixedAndBoundsChecked) {
    uint8_t buffer[8] = {};
    PBWriter writer(buffer, sizeof(buffer));
    writer.writeString("ab");
    const uint8_t raw[2] = {0x10, 0x20};
    writer.writeData(ValueBuffer(raw, 2));
    EXPECT_EQ(Bytes(buffer, buffer + writer.position()), (Bytes{0x02, 'a', 'b', 0x02, 0x10, 0x20}));
    EXPECT_EQ(thrownText<std::out_of_range>([&] { writer.writeString("xyz"); }),
              "m_position: 7, numberOfBytes: 3, m_size: 8");
}

TEST(PBWriterTest, SeekPastTheEndThrowsButAdvances) {
    uint8_t buffer[4];
    PBWriter writer(buffer, sizeof(buffer));
    writer.seek(3);
    EXPECT_EQ(writer.spaceLeft(), 1u);
    EXPECT_EQ(writer.writePointer(), buffer + 3);
    EXPECT_EQ(thrownText<std::out_of_range>([&] { writer.seek(2); }), "OutOfSpace");
    EXPECT_EQ(writer.position(), 5u);
    EXPECT_EQ(writer.spaceLeft(), 0u);
    // Nothing is written from a position past the end.
    EXPECT_THROW(writer.writeRawByte(1), std::out_of_range);
    EXPECT_THROW(writer.writeRawData("", 0), std::out_of_range);
    writer.setPosition(0);
    EXPECT_EQ(writer.spaceLeft(), 4u);
}

// ---- ValueBuffer and ValueLocator ---------------------------------------------------------------

TEST(ValueBufferTest, InlineHeapAndBorrowedStorage) {
    const std::string sixteen(16, 's');
    const std::string seventeen(17, 'l');
    ValueBuffer small(sixteen.data(), sixteen.size());
    EXPECT_TRUE(small.isInline());
    EXPECT_EQ(small.length(), 16u);
    ValueBuffer large(seventeen.data(), seventeen.size());
    EXPECT_FALSE(large.isInline());
    EXPECT_FALSE(large.isBorrowed());
    EXPECT_NE(large.getPtr(), seventeen.data());
    ValueBuffer borrowed(seventeen.data(), 3, ValueBuffer::CopyMode::NoCopy);
    EXPECT_TRUE(borrowed.isBorrowed());
    EXPECT_EQ(borrowed.getPtr(), seventeen.data());

    EXPECT_TRUE(ValueBuffer(size_t{16}).isInline());
    EXPECT_FALSE(ValueBuffer(size_t{17}).isInline());
    EXPECT_TRUE(ValueBuffer().empty());

    EXPECT_TRUE(large == ValueBuffer(seventeen.data(), seventeen.size(), ValueBuffer::CopyMode::NoCopy));
    EXPECT_FALSE(large == small);
    EXPECT_TRUE(ValueBuffer() == ValueBuffer(nullptr, 0, ValueBuffer::CopyMode::NoCopy));
}

TEST(ValueBufferTest, MovesExchangeAndLimit) {
    const std::string text(40, 'm');
    ValueBuffer source(text.data(), text.size());
    const void* block = source.getPtr();
    ValueBuffer moved(std::move(source));
    EXPECT_EQ(moved.getPtr(), block);
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(source.isInline());

    ValueBuffer limited(std::move(moved), 5);
    EXPECT_EQ(limited.length(), 5u);
    EXPECT_EQ(limited.getPtr(), block);
    ValueBuffer inlineLimited(ValueBuffer("abcdef", 6), 2);
    EXPECT_EQ(inlineLimited.length(), 2u);
    EXPECT_EQ(std::memcmp(inlineLimited.getPtr(), "ab", 2), 0);
    ValueBuffer notCut(ValueBuffer("abc", 3), 10);
    EXPECT_EQ(notCut.length(), 3u);

    // Assignment exchanges: each side frees what it ends up owning (checked by the sanitizers).
    ValueBuffer other(std::string(30, 'o').data(), 30);
    const void* otherBlock = other.getPtr();
    limited = std::move(other);
    EXPECT_EQ(limited.getPtr(), otherBlock);
    EXPECT_EQ(other.getPtr(), block);
    ValueBuffer small("tiny", 4);
    small = std::move(limited);
    EXPECT_EQ(small.getPtr(), otherBlock);
    EXPECT_EQ(limited.length(), 4u);
    EXPECT_EQ(std::memcmp(limited.getPtr(), "tiny", 4), 0);
}

TEST(ValueBufferTest, DetachLeavesTheBlockToTheCaller) {
    ValueBuffer buffer(size_t{64});
    void* block = buffer.getPtr();
    buffer.detach();
    EXPECT_TRUE(buffer.empty());
    std::free(block);
}

TEST(ValueLocatorTest, HeaderSizeAndLimits) {
    const ValueLocator small(1, 2, 4);
    EXPECT_EQ(small.m_headerSize, 3u);
    EXPECT_EQ(small.valueOffset(), 7u);
    EXPECT_EQ(small.endOffset(), 9u);
    const ValueLocator wide(200, 70000, 10);
    EXPECT_EQ(wide.m_headerSize, 2u + 200u + 3u);

    const struct {
        uint64_t key;
        uint64_t value;
        uint64_t offset;
        bool fits;
    } cases[] = {
        {1, 1, 0, true},
        {65531, 1, 0, true},    // 3 + 65531 + 1 = 65535
        {65532, 1, 0, false},   // header 65536
        {65535, 1, 0, false},
        {65536, 1, 0, false},
        {10, UINT32_MAX, 0, false},
        {10, UINT32_MAX - 20, 0, true},
        {10, 1, UINT32_MAX, false},
        {10, 100, UINT32_MAX - 100, false},
        {10, uint64_t{1} << 33, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValueLocator::fits(c.key, c.value, c.offset), c.fits) << c.key << "/" << c.value << "/" << c.offset;
    }
}

// ---- Dictionary decoding ------------------------------------------------------------------------

ValueBuffer payloadOf(const Bytes& bytes) { return ValueBuffer(bytes.data(), bytes.size(), ValueBuffer::CopyMode::NoCopy); }

std::string valueString(const Bytes& payload, const ValueLocator& locator) {
    ValueBuffer value = locator.view(payload.data());
    PBReader reader(value);
    return reader.readString();
}

TEST(MiniPBCoderTest, DecodesTheOneKeyExample) {
    const Bytes payload = {0xff, 0xff, 0xff, 0x07, 0x01, 0x61, 0x02, 0x01, 0x62};
    KeyValueMap dictionary;
    EXPECT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(payload)));
    ASSERT_EQ(dictionary.size(), 1u);
    const ValueLocator& a = dictionary.at("a");
    EXPECT_EQ(a.m_offset, 4u);
    EXPECT_EQ(a.m_keySize, 1u);
    EXPECT_EQ(a.m_valueSize, 2u);
    EXPECT_EQ(a.m_headerSize, 3u);
    EXPECT_EQ(valueString(payload, a), "b");

    // Its removal record: 01 61 00.
    const Bytes removed = payload + Bytes{0x01, 0x61, 0x00};
    EXPECT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(removed)));
    EXPECT_TRUE(dictionary.empty());
}

TEST(MiniPBCoderTest, LastRecordWinsAndRemovalsDrop) {
    const Bytes payload = kHolder + record("k", {0x01, 0x78}) + record("j", {0x05}) + record("k", {}) +
                          record("j", {0x06}) + record("n", {0x01, 0x79}) + record("k", {0x01, 0x7a});
    KeyValueMap dictionary;
    ASSERT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(payload)));
    ASSERT_EQ(dictionary.size(), 3u);
    EXPECT_EQ(valueString(payload, dictionary.at("k")), "z");
    EXPECT_EQ(valueString(payload, dictionary.at("n")), "y");
    EXPECT_EQ(*static_cast<const uint8_t*>(dictionary.at("j").view(payload.data()).getPtr()), 0x06);

    const Bytes gone = kHolder + record("k", {0x01, 0x78}) + record("k", {});
    ASSERT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(gone)));
    EXPECT_TRUE(dictionary.empty());
}

TEST(MiniPBCoderTest, EmptyKeyConsumesOnlyItsKeyPart) {
    const Bytes payload = kHolder + Bytes{0x00} + record("a", {0x01, 0x62});
    KeyValueMap dictionary;
    ASSERT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(payload)));
    ASSERT_EQ(dictionary.size(), 1u);
    EXPECT_EQ(dictionary.at("a").m_offset, 5u);
}

TEST(MiniPBCoderTest, HolderValueIsIgnoredAndEmptyPayloadIsAnEmptyStore) {
    const Bytes otherHolder = Bytes{0x05} + record("a", {0x01, 0x62});
    KeyValueMap dictionary;
    ASSERT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(otherHolder)));
    EXPECT_EQ(dictionary.count("a"), 1u);

    ScopedStoreLog log;
    ASSERT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, ValueBuffer()));
    EXPECT_TRUE(dictionary.empty());
    EXPECT_TRUE(log.entries().empty());
}

TEST(MiniPBCoderTest, AllOrNothingKeepsTheDictionaryWhenTheLastRecordIsCut) {
    const Bytes whole = kHolder + record("one", {0x01, 0x31}) + record("two", {0x01, 0x32}) + record("three", {0x01, 0x33});
    // Every cut inside the last record.
    const size_t lastStart = whole.size() - 9;
    for (size_t cut = lastStart + 1; cut < whole.size(); ++cut) {
        const Bytes payload(whole.begin(), whole.begin() + static_cast<long>(cut));
        ScopedStoreLog log;

        KeyValueMap before;
        before.emplace("old", ValueLocator(3, 1, 100));
        KeyValueMap dictionary = before;
        EXPECT_FALSE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(payload))) << cut;
        ASSERT_EQ(dictionary.size(), 1u) << cut;
        EXPECT_EQ(dictionary.at("old").m_offset, 100u);

        KeyValueMap greedy = before;
        EXPECT_FALSE(MiniPBCoder::decodeGreedy(greedy, payloadOf(payload), 0)) << cut;
        EXPECT_EQ(greedy.size(), 3u) << cut;
        EXPECT_EQ(greedy.count("old"), 1u);
        EXPECT_EQ(valueString(payload, greedy.at("one")), "1");
        EXPECT_EQ(valueString(payload, greedy.at("two")), "2");
        EXPECT_EQ(greedy.count("three"), 0u);

        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 2u) << cut;
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.level, StoreLogLevel::Error);
            EXPECT_EQ(entry.unit, "MiniPBCoder");
            EXPECT_EQ(entry.operation, "decodeOneMap");
            EXPECT_TRUE(entry.message == "InvalidProtocolBuffer truncatedMessage" ||
                        entry.message.rfind("reach end, m_position: ", 0) == 0)
                << entry.message;
        }
    }
}

TEST(MiniPBCoderTest, GreedyFromAStartPositionAppliesOnlyTheNewRecords) {
    const Bytes first = kHolder + record("a", {0x01, 0x31}) + record("b", {0x01, 0x32});
    const Bytes appended = first + record("a", {}) + record("c", {0x01, 0x33});
    KeyValueMap dictionary;
    ASSERT_TRUE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(first)));
    ASSERT_EQ(dictionary.size(), 2u);
    ASSERT_TRUE(MiniPBCoder::decodeGreedy(dictionary, payloadOf(appended), first.size()));
    EXPECT_EQ(dictionary.size(), 2u);
    EXPECT_EQ(dictionary.count("a"), 0u);
    EXPECT_EQ(valueString(appended, dictionary.at("b")), "2");
    EXPECT_EQ(valueString(appended, dictionary.at("c")), "3");
    EXPECT_EQ(dictionary.at("c").m_offset, first.size() + 3);

    ScopedStoreLog log;
    EXPECT_FALSE(MiniPBCoder::decodeGreedy(dictionary, payloadOf(first), first.size() + 1));
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Error, "MiniPBCoder", "OutOfSpace"));
    EXPECT_EQ(dictionary.size(), 2u);
}

TEST(MiniPBCoderTest, MalformedPayloadsAreLoggedNotThrown) {
    const struct {
        Bytes payload;
        const char* message;
    } cases[] = {
        {kHolder + Bytes(10, 0xff), "InvalidProtocolBuffer malformed varint32"},
        {kHolder + Bytes{0xff, 0xff, 0xff, 0xff, 0x0f}, "InvalidProtocolBuffer negativeSize"},
        {kHolder + Bytes{0x01, 'a', 0x09, 'x'}, "InvalidProtocolBuffer truncatedMessage"},
        {kHolder + Bytes{0x01, 'a'}, "reach end, m_position: 6, m_size: 6"},
        {Bytes{0xff, 0xff}, "reach end, m_position: 2, m_size: 2"},
    };
    for (const auto& c : cases) {
        ScopedStoreLog log;
        KeyValueMap dictionary;
        EXPECT_FALSE(MiniPBCoder::decodeAllOrNothing(dictionary, payloadOf(c.payload)));
        EXPECT_TRUE(log.hasMessage(StoreLogLevel::Error, "MiniPBCoder", c.message)) << c.message;
    }
}

TEST(MiniPBCoderTest, EncodeDataWithObjectPrefixesTheLength) {
    const ValueBuffer abc("abc", 3);
    const ValueBuffer encoded = MiniPBCoder::encodeDataWithObject(abc);
    const auto* bytes = static_cast<const uint8_t*>(encoded.getPtr());
    EXPECT_EQ(Bytes(bytes, bytes + encoded.length()), (Bytes{0x03, 'a', 'b', 'c'}));

    const std::string long200(200, 'w');
    const ValueBuffer encodedLong = MiniPBCoder::encodeDataWithObject(ValueBuffer(long200.data(), long200.size()));
    ASSERT_EQ(encodedLong.length(), 202u);
    PBReader reader(encodedLong);
    EXPECT_EQ(reader.readString(), long200);

    const ValueBuffer empty = MiniPBCoder::encodeDataWithObject(ValueBuffer());
    ASSERT_EQ(empty.length(), 1u);
    EXPECT_EQ(*static_cast<const uint8_t*>(empty.getPtr()), 0u);
}

}  // namespace
