// fixture_test.cpp - the keyed file builder checked against bytes worked out
// by hand from the file format, so that tests built on it rest on the format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "support/file_bytes.h"

namespace {

using namespace fixture;

// Copies the bytes out, so the slice compares as a plain Bytes value. The range is not checked:
// offset + count must stay within the input, which is why several tests assert a size before they
// slice.
Bytes Slice(const Bytes& bytes, size_t offset, size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// An address is 512 + index * block size + segment * 256 + slot, here 512 + 5120 + 512 + 7 = 6151.
// With 1024-byte blocks only four steps of 256 fit, so a segment 4 would give the same address as
// segment 0 of the next block; that is why it must throw.
TEST(FixtureTest, BlockAddressArithmeticWithSegments) {
  // Slot 7 of the sixth block of segment 2, 1024-byte blocks.
  EXPECT_EQ(Block_Address(1024, 5, 2, 7), 512u + 5 * 1024 + 2 * 256 + 7);
  // Undoes the sum: 6151 - 512 = 5639, which holds 5 whole blocks and 519 left over, and 519 is 2
  // * 256 + 7.
  const BlockPlace p = Block_Place(1024, 512 + 5 * 1024 + 2 * 256 + 7);
  EXPECT_EQ(p.segment, 2);
  EXPECT_EQ(p.index, 5u);
  // The file offset leaves out the segment and slot parts, because each segment is a file of its
  // own and the block lies at the same place in it as it would in segment 0.
  EXPECT_EQ(p.offset, 512u + 5 * 1024);
  EXPECT_EQ(p.slot, 7);
  // 4096-byte blocks: segment 3's block at offset 512 + 2 * 4096.
  EXPECT_EQ(Block_Address(4096, 2, 3), 512u + 8192 + 768);
  EXPECT_EQ(Block_Place(4096, 512 + 8192 + 768).offset, 512u + 8192);
  // 1024-byte blocks allow segments 0 to 3 only.
  EXPECT_THROW(Block_Address(1024, 0, 4), std::invalid_argument);
}

TEST(FixtureTest, BlockOfSegmentTwoLandsInItsSegmentFile) {
  KeyedFileBuilder b;
  EXPECT_EQ(b.nextBlockAddress(2), 512u + 1024 + 512);  // index 0 is the map block
  // Index 0 goes to the map block and these four take indexes 1 to 4, so the key block lands at
  // index 5, the place the first test worked out.
  for (int i = 0; i < 4; ++i) b.reserveBlock(2);
  const uint32_t key = b.addKeyBlock(0, {EndEntry()}, 2);
  EXPECT_EQ(key, 512u + 5 * 1024 + 2 * 256);

  const Bytes seg = b.fileBytes(2);
  // Six blocks after the 512-byte head: the map block, the four reserved ones and the key block.
  ASSERT_EQ(seg.size(), 512u + 6 * 1024);
  EXPECT_EQ(Slice(seg, 4, 4), Text("seg]"));
  EXPECT_EQ(Slice(seg, 0, 4), Text("[Tzr"));
  EXPECT_EQ(seg[512 + 5 * 1024], kTypeKey);
  // A block stores its full address, segment part included, in bytes 1 to 4, not its bare file
  // offset.
  EXPECT_EQ(Get32(seg, 512 + 5 * 1024 + 1), key);
  // The segment's own map block at its file offset 512, address 512 + 2 * 256.
  EXPECT_EQ(seg[512], kTypeMap);
  EXPECT_EQ(Get32(seg, 513), 512u + 512);
  // Map entries start after the 6-byte block head, one byte per block index: the map block itself,
  // four zeros for the reserved blocks, then the key block at index 5.
  EXPECT_EQ(Slice(seg, 512 + 6, 6), (Bytes{kTypeMap, 0, 0, 0, 0, kTypeKey}));

  const Bytes head = b.headerBytes();
  EXPECT_EQ(head[248], 2);                                // highest segment
  EXPECT_EQ(Get32(head, 32), 512u + 6 * 1024 + 2 * 256);  // past segment 2's last block
  EXPECT_EQ(Slice(b.fileBytes(0), 0, 512), head);
}

// The counter is the one header number here that is stored least significant byte first. Each
// check byte is the XOR of two of its stored bytes, the first with the third and the second with
// the fourth.
TEST(FixtureTest, ChangeCounterAndCheckBytes) {
  HeaderLayout layout;
  layout.changeCounter = 0x12345678;
  layout.checkBytes = true;
  Bytes h = Header_Bytes(layout);
  EXPECT_EQ(Slice(h, 36, 4), (Bytes{0x78, 0x56, 0x34, 0x12}));  // least significant first
  EXPECT_EQ(h[253], 0x78 ^ 0x34);
  EXPECT_EQ(h[254], 0x56 ^ 0x12);
  EXPECT_EQ(h[241], kFileBlocked | kFileCheckBytes);

  // With only the lowest byte set, the first check byte equals it and the second is 0, so the two
  // pairs cannot be mixed up unnoticed.
  layout.changeCounter = 0xFF;
  h = Header_Bytes(layout);
  EXPECT_EQ(Slice(h, 36, 4), (Bytes{0xFF, 0, 0, 0}));
  EXPECT_EQ(h[253], 0xFF);
  EXPECT_EQ(h[254], 0x00);

  // Without the flag both check bytes stay 0 although the counter is still 0xFF.
  layout.checkBytes = false;
  h = Header_Bytes(layout);
  EXPECT_EQ(h[241], kFileBlocked);
  EXPECT_EQ(h[253], 0);
  EXPECT_EQ(h[254], 0);

  // Mismatching check bytes are stated raw.
  layout.checkBytes = true;
  // Raw bytes are laid over the finished header, so 0x12 replaces the 0xFF computed for this
  // counter. That is how a test gets a header whose check bytes do not match.
  layout.raw = {{253, {0x12}}};
  EXPECT_EQ(Header_Bytes(layout)[253], 0x12);
}

// Nearly every field gets a value of its own, so a field written at a wrong offset or in the wrong
// byte order shows up. Multi-byte fields other than the change counter are stored most significant
// byte first: 300 is 0x01, 0x2C.
TEST(FixtureTest, HeaderFieldsAtTheirOffsets) {
  HeaderLayout layout;
  layout.magic = "[Hwokey]";
  layout.maxDataLength = 300;
  layout.maxRecords = 0x01020304;
  layout.recordCount = 7;
  layout.keyAreaLength = 12;
  layout.reserved20 = 0xA1A2A3A4;
  layout.dataSpaceHint = 512;
  layout.freeBlockHint = 0x10200;
  layout.endAddress = 0x2200;
  layout.keyRoots[0] = 0x600;
  layout.keyRoots[15] = 0xA00;
  layout.checkField = 0xC1C2C3C4;
  layout.reserved236 = 0xD1D2D3D4;
  layout.blockSizeCode = 7;
  layout.separator = ';';
  layout.fileFlags = kFilePadSegments | 0x80;
  layout.fillPercent = 80;
  layout.dictionaryLink = 0x601;
  layout.highestSegment = 3;
  layout.lastAutoNumber = 0x00ABCDEF;
  layout.compressed = true;
  layout.fileFlags2 = kFile2LockedReads;
  const Bytes h = Header_Bytes(layout);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(Slice(h, 0, 8), Text("[Hwokey]"));
  EXPECT_EQ(Slice(h, 8, 2), (Bytes{0x01, 0x2C}));
  EXPECT_EQ(Get32(h, 10), 0x01020304u);
  EXPECT_EQ(Get32(h, 14), 7u);
  EXPECT_EQ(Slice(h, 18, 2), (Bytes{0x00, 0x0C}));
  EXPECT_EQ(Get32(h, 20), 0xA1A2A3A4u);
  EXPECT_EQ(Get32(h, 24), 512u);
  EXPECT_EQ(Get32(h, 28), 0x10200u);
  EXPECT_EQ(Get32(h, 32), 0x2200u);
  EXPECT_EQ(Get32(h, 40), 0x600u);
  EXPECT_EQ(Get32(h, 40 + 4 * 15), 0xA00u);
  EXPECT_EQ(Get32(h, 232), 0xC1C2C3C4u);
  EXPECT_EQ(Get32(h, 236), 0xD1D2D3D4u);
  EXPECT_EQ(h[240], 7);
  // The layout stated only the pad flag and 0x80. The blocked and separator bits are derived from
  // the other fields, so a test need not keep them in step by hand.
  EXPECT_EQ(h[241], kFileBlocked | kFilePadSegments | kFileSeparator | 0x80);
  EXPECT_EQ(h[242], 80);
  EXPECT_EQ(Get32(h, 243), 0x601u);
  EXPECT_EQ(h[247], ';');
  EXPECT_EQ(h[248], 3);
  EXPECT_EQ(Get32(h, 249), 0x00ABCDEFu);
  // The compressed bit comes from the layout's own bool and is joined to the stated second flags
  // rather than replacing them.
  EXPECT_EQ(h[255], kFile2Compressed | kFile2LockedReads);
  EXPECT_EQ(layout.blockSize(), 8192);
  // 300 + 12 + 3, + 4 blocked, + 1 compressed.
  EXPECT_EQ(StoredRecord_ImageSize(layout), 320);
  EXPECT_EQ(Fill_Threshold(layout), (8192 - 6) * 80 / 100);
}

TEST(FixtureTest, DescriptorEntriesWithExtensionsAndEnd) {
  HeaderLayout layout;
  layout.segments = {
      {.key = 0, .field = 255, .offset = 0, .length = 6, .flags = kSegDuplicates},
      {.key = 1,
       .field = 3,
       .offset = 0x123,
       .length = 5,
       .descending = true,
       .flags = kSegSigned | kSegUpper,
       .nullByte = 0x20},
      {.key = 1, .field = 4, .offset = 0, .length = 2},
  };
  const Bytes h = Header_Bytes(layout);
  // Each entry takes 4 bytes, and an entry with flags is followed by a 4-byte extension that
  // starts with 0xFE and holds the flags low byte first. In 0x11 the low half is key 1 and the
  // high half the top of offset 0x123; 0x85 is length 5 with the high bit for descending. The last
  // segment has no flags and so no extension.
  EXPECT_EQ(Slice(h, 104, 24), (Bytes{0x00, 0xFF, 0x00, 0x06,  // key 0, key area, length 6
                                      0xFE, 0x20, 0x00, 0x00,  // flags 0x0020
                                      0x11, 0x03, 0x23, 0x85,  // offset 0x123, descending 5
                                      0xFE, 0x02, 0x20, 0x20,  // flags 0x2002, null byte 0x20
                                      0x01, 0x04, 0x00, 0x02,  // key 1, field 4, length 2
                                      0xFF, 0x00, 0x00, 0x00}));
  EXPECT_EQ(h[241] & kFileSecondHeader, 0);
  EXPECT_EQ(Key_Length(layout, 0), 6 + 4);      // duplicates: sequence suffix
  EXPECT_EQ(Key_Length(layout, 1), 4 + 5 + 2);  // record-address suffix
  EXPECT_THROW(Key_Length(layout, 2), std::invalid_argument);
}

TEST(FixtureTest, DescriptorTableContinuesInSecondHeaderBlock) {
  HeaderLayout layout;
  // Three one-byte segments per key: 33 entries cover keys 0 to 10, one entry more than the first
  // table holds.
  for (int i = 0; i < 33; ++i)
    layout.segments.push_back({.key = i / 3, .field = i + 1, .length = 1});
  Bytes h = Header_Bytes(layout);
  EXPECT_EQ(h[241], kFileBlocked | kFileSecondHeader);
  // The table runs from 104 to 231, 32 entries of 4 bytes. The check field begins at 232, so entry
  // 33 cannot follow directly and goes to offset 256, with the end mark after it.
  EXPECT_EQ(Slice(h, 228, 4), (Bytes{0x0A, 32, 0x00, 0x01}));  // entry 32
  EXPECT_EQ(Slice(h, 232, 4), (Bytes{0, 0, 0, 0}));            // check field, not the table
  EXPECT_EQ(Slice(h, 256, 8), (Bytes{0x0A, 33, 0x00, 0x01, 0xFF, 0, 0, 0}));

  // Exactly 32 entries: the first block is full and the reader ends it there.
  layout.segments.pop_back();
  // No end mark is written when the table is exactly full, and the second-header flag stays clear,
  // so the bytes at 256 remain zero.
  h = Header_Bytes(layout);
  EXPECT_EQ(h[241], kFileBlocked);
  EXPECT_EQ(Slice(h, 256, 4), (Bytes{0, 0, 0, 0}));

  // The first part holds 32 entries and the 256 bytes from 256 to 511 hold 64 more, 96 in all, so
  // 97 must be refused.
  layout.segments.assign(97, Segment{.length = 1});
  EXPECT_THROW(Header_Bytes(layout), std::invalid_argument);
}

TEST(FixtureTest, NoSegmentsMeansTheDefaultDescriptor) {
  HeaderLayout layout;
  layout.keyAreaLength = 12;
  const Bytes h = Header_Bytes(layout);
  // With no segments the table is left all zero, without even an end mark. Key 0 then spans the
  // whole 12-byte key area with no suffix, and no other key exists.
  EXPECT_EQ(Slice(h, 104, 128), Bytes(128, 0));
  EXPECT_EQ(Key_Length(layout, 0), 12);
  EXPECT_THROW(Key_Length(layout, 1), std::invalid_argument);
}

TEST(FixtureTest, DataBlockSlotsRecordsAndFreeSpaceInvariant) {
  KeyedFileBuilder b;  // B = 1024, K = 8
  // The slot table grows up from byte 8 while records are packed down from the block's end. The
  // empty second slot keeps its number and its 2-byte table entry but takes no record space.
  const uint32_t block = b.addDataBlock({
      StoredRecord{.keyArea = Text("A1"), .data = Text("hello")},
      std::nullopt,
      StoredRecord{.keyArea = Text("C3"), .data = Repeat(10, 'x'), .next = 0x1234},
  });
  EXPECT_EQ(block, 512u + 1024);  // the first block after the map block
  const Bytes& img = b.block(block);
  const int c = img[5];
  // F is the free space between slot table and lowest record. Here 2 + 6 + F + 41 = 1018 gives F =
  // 969. Slot offsets count from byte 6 of the block, which is why 6 is added in the slices below.
  const int f = Get16(img, 6);
  EXPECT_EQ(c, 3);
  // Stored sizes: 8 + 3 + 5 and 8 + 3 + 10 + 4.
  EXPECT_EQ(2 + 2 * c + f + 16 + 25, 1024 - 6);
  EXPECT_EQ(Get16(img, 8), 1024 - 6 - 16);   // slot 1 ends the block
  EXPECT_EQ(Get16(img, 10), 0);              // slot 2 empty
  EXPECT_EQ(Get16(img, 12), 1024 - 6 - 41);  // slot 3 right below
  EXPECT_EQ(2 + 2 * c + f, Get16(img, 12));  // L: the lowest record
  // A record is the key length, the key area padded with zeros to 8 bytes, a 2-byte data length
  // and the data: 1 + 8 + 2 + 5 = 16.
  EXPECT_EQ(Slice(img, 6 + 1002, 16),
            Cat({Bytes{2}, Text("A1"), Repeat(6, 0), Bytes{0x00, 0x05}, Text("hello")}));
  // The high bit of the data length (0x80, 0x0A for 10 bytes) says that a 4-byte address of the
  // next piece follows the data.
  EXPECT_EQ(Slice(img, 6 + 977, 25), Cat({Bytes{2}, Text("C3"), Repeat(6, 0), Bytes{0x80, 0x0A},
                                          Repeat(10, 'x'), Bytes{0, 0, 0x12, 0x34}}));
  // A new data block: C = 0, F = B - 8.
  const Bytes empty = DataBlock_Image(0x600, 1024, 8, {});
  EXPECT_EQ(empty[0], kTypeData);
  EXPECT_EQ(Get32(empty, 1), 0x600u);
  EXPECT_EQ(empty[5], 0);
  EXPECT_EQ(Get16(empty, 6), 1024 - 8);
}

TEST(FixtureTest, ContinuationPieceOfACompressedFile) {
  const Bytes piece = StoredRecord_Bytes(
      {.keyArea = Text("K"), .data = StoredForm(Text("abc")), .next = 0x00000A03, .piece = true},
      4);
  // The high bit of the first byte marks a continuation piece, so 0x81 is a piece with key length
  // 1. The data length 4 counts the stored form, its lead byte 0xF1 included, not the three
  // letters of the text.
  EXPECT_EQ(piece, (Bytes{0x81, 'K', 0, 0, 0, 0x80, 0x04, 0xF1, 'a', 'b', 'c', 0, 0, 0x0A, 0x03}));
  // A stated key length goes in as given, even though 9 exceeds both the one-letter key and the
  // 4-byte key area, so tests can build malformed records.
  const Bytes bad = StoredRecord_Bytes({.keyArea = Text("K"), .keyLength = 9}, 4);
  EXPECT_EQ(bad, (Bytes{9, 'K', 0, 0, 0, 0, 0}));
}

TEST(FixtureTest, KeyBlockEntries) {
  HeaderLayout layout;
  layout.segments = {{.key = 0, .field = 255, .length = 4}, {.key = 1, .field = 1, .length = 4}};
  KeyedFileBuilder b(layout);
  ASSERT_EQ(b.keyLength(1), 8);
  // The alternate key over "AB" of the record at 0x1234: L 6, then 2 uncounted padding bytes.
  const uint32_t at = b.addKeyBlock(1, {Leaf(0x1234, Cat({Text("AB"), Be32(0x1234)})), EndEntry()});
  const Bytes& img = b.block(at);
  EXPECT_EQ(img[0], kTypeKey);
  EXPECT_EQ(Get32(img, 1), at);
  EXPECT_EQ(img[5], 2);
  // An entry is a 4-byte address, a length byte and the key padded to its full length of 8.
  const size_t e = 8 + 5;
  // A leaf stores its record address negated, while branch entries store their child's address as
  // it is, so the sign tells the two apart.
  EXPECT_EQ(Slice(img, 6, e), (Bytes{0xFF, 0xFF, 0xED, 0xCC,  // -0x1234
                                     6, 'A', 'B', 0, 0, 0x12, 0x34, 0, 0}));
  // The end entry has address 0 here, length 0xFF and a key of all 0xFF bytes.
  EXPECT_EQ(Slice(img, 6 + e, e), Cat({Bytes{0, 0, 0, 0, 0xFF}, Repeat(8, 0xFF)}));
  EXPECT_EQ(Slice(img, 6 + 2 * e, 1024 - 6 - 2 * e), Bytes(1024 - 6 - 2 * e, 0));
  // (B - 6) / E entries fit; one more does not.
  std::vector<KeyEntry> full((1024 - 6) / e, Leaf(1, {}));
  EXPECT_NO_THROW(KeyBlock_Image(0x600, 1024, 8, full));
  full.push_back(Leaf(1, {}));
  EXPECT_THROW(KeyBlock_Image(0x600, 1024, 8, full), std::invalid_argument);
}

TEST(FixtureTest, ThreeLevelKeyTree) {
  KeyedFileBuilder b;  // key 0 over the 8-byte key area
  const auto key = [](char c) { return Text(std::string(1, c)); };
  // The 2 is the number of children per branch: four leaves make two branches, and those two make
  // the root, hence three levels.
  const KeyedFileBuilder::KeyTree tree =
      b.addKeyTree(0,
                   {{Leaf(0x1001, key('a')), Leaf(0x1002, key('b'))},
                    {Leaf(0x1003, key('c')), Leaf(0x1004, key('d'))},
                    {Leaf(0x1005, key('e'))},
                    {Leaf(0x1006, key('f')), Leaf(0x1007, key('g'))}},
                   2);
  ASSERT_EQ(tree.levels.size(), 3u);
  ASSERT_EQ(tree.levels[0].size(), 4u);
  ASSERT_EQ(tree.levels[1].size(), 2u);
  EXPECT_EQ(b.header().keyRoots[0], tree.root);
  EXPECT_EQ(Get32(b.headerBytes(), 40), tree.root);
  const size_t e = 13;

  const Bytes& root = b.block(tree.root);
  EXPECT_EQ(root[5], 2);
  // A branch entry carries the greatest key below its child: the left half of the tree ends at
  // 'd'.
  EXPECT_EQ(Slice(root, 6, e), Cat({Be32(tree.levels[1][0]), Bytes{1, 'd'}, Repeat(7, 0)}));
  // The last entry on the rightmost path has the end key instead of a real bound but still points
  // to its child, so a search above every key ends in the last leaf.
  EXPECT_EQ(Slice(root, 6 + e, e), Cat({Be32(tree.levels[1][1]), Repeat(9, 0xFF)}));

  const Bytes& right = b.block(tree.levels[1][1]);  // on the rightmost path
  EXPECT_EQ(right[5], 2);
  EXPECT_EQ(Slice(right, 6, e), Cat({Be32(tree.levels[0][2]), Bytes{1, 'e'}, Repeat(7, 0)}));
  EXPECT_EQ(Slice(right, 6 + e, 5), Cat({Be32(tree.levels[0][3]), Bytes{0xFF}}));

  const Bytes& last = b.block(tree.levels[0][3]);
  // Two records were given; the builder adds the end entry to the last leaf.
  EXPECT_EQ(last[5], 3);
  EXPECT_EQ(Slice(last, 6 + 2 * e, 5), (Bytes{0, 0, 0, 0, 0xFF}));

  // Stated by hand: a leaf whose bound in its parent ("k") lies above its
  // greatest key ("a").
  KeyedFileBuilder m;
  const uint32_t low = m.addKeyBlock(0, {Leaf(0x1001, key('a'))});
  const uint32_t high = m.addKeyBlock(0, {Leaf(0x1002, key('m')), EndEntry()});
  const uint32_t top = m.addKeyBlock(0, {Branch(low, key('k')), EndEntry(high)});
  // Only addKeyTree records a root by itself; blocks added one at a time need it set here.
  m.header().keyRoots[0] = top;
  EXPECT_EQ(Slice(m.block(top), 5, 1 + 2 * e),
            Cat({Bytes{2}, Be32(low), Bytes{1, 'k'}, Repeat(7, 0), Be32(high), Repeat(9, 0xFF)}));
}

TEST(FixtureTest, SpaceMapEntriesFollowTheBlocks) {
  HeaderLayout layout;
  layout.maxDataLength = 300;
  layout.fillPercent = 80;  // threshold (1024 - 6) * 80 / 100 = 814
  KeyedFileBuilder b(layout);
  // This record takes 8 + 3 + 1 = 12 bytes, so F = 1018 - 2 - 2 - 12 = 1002, above the threshold
  // of 814, and the map shows the block as open. The next one leaves only 753 and is marked full.
  const uint32_t open = b.addDataBlock({StoredRecord{.data = Text("x")}});
  const uint32_t full = b.addDataBlock({StoredRecord{.data = Repeat(250, 'y')}});  // F = 753
  const uint32_t key = b.addKeyBlock(0, {EndEntry()});
  const uint32_t freed = b.addFreeBlock();
  const uint32_t forced = b.addDataBlock({StoredRecord{.data = Text("z")}});
  // A stated entry wins over the computed one: this block has the same 1002 bytes free as the
  // first, yet is marked full.
  b.setMapEntry(forced, kTypeDataFull);
  EXPECT_EQ(open, 512u + 1024);
  EXPECT_EQ(freed, 512u + 4 * 1024);
  (void)full;
  (void)key;

  const Bytes file = b.fileBytes();
  ASSERT_EQ(file.size(), 512u + 6 * 1024);
  EXPECT_EQ(Slice(file, 512, 6), (Bytes{kTypeMap, 0, 0, 2, 0, 0}));
  EXPECT_EQ(Slice(file, 518, 7),
            (Bytes{kTypeMap, kTypeData, kTypeDataFull, kTypeKey, kTypeFree, kTypeDataFull, 0}));
  EXPECT_EQ(Get32(b.headerBytes(), 32), 512u + 6 * 1024);
  // The free block carries its address.
  EXPECT_EQ(Slice(file, 512 + 4 * 1024, 5), Cat({Bytes{kTypeFree}, Be32(freed)}));

  // Without map blocks the file may lack the one at 512.
  KeyedFileBuilder bare;
  bare.setAutoMapBlocks(false);
  EXPECT_EQ(bare.fileBytes().size(), 512u);
  EXPECT_EQ(Get32(bare.headerBytes(), 32), 512u);
  EXPECT_EQ(bare.nextBlockAddress(), 512u);
}

// In the fixed format records lie in equal slots of R bytes, outside any block, and there is no
// space map. The slots start at 1536 here, after the key block placed at 512.
TEST(FixtureTest, FixedFormatSlotsAndChains) {
  HeaderLayout layout;
  layout.blocked = false;
  layout.maxDataLength = 20;  // R = 8 + 3 + 20 = 31
  KeyedFileBuilder b(layout);
  ASSERT_EQ(b.recordImageSize(), 31);
  EXPECT_EQ(b.fixedSlot(0), 512u + 1024);
  EXPECT_EQ(b.fixedSlot(2), 512u + 1024 + 62);
  b.placeKeyBlock(512, 0, {Leaf(b.fixedSlot(0), Text("k0")), EndEntry()});
  for (int k = 0; k < 3; ++k) {
    b.placeRecord(b.fixedSlot(k), {.keyArea = Text("k" + std::to_string(k)), .data = Text("data")});
  }
  // Deleting overwrites only the first 5 bytes of a slot: 0xFF, then the next deleted slot's
  // address negated, or 0 at the chain's end. The header points to slot 2, slot 2 to slot 1 at
  // 1567, and slot 1 ends the chain.
  b.setDeletedChain({b.fixedSlot(2), b.fixedSlot(1)});
  b.header().keyRoots[0] = 512;

  const Bytes file = b.fileBytes();
  const Bytes h = Slice(file, 0, 512);
  EXPECT_EQ(h[241], 0);
  EXPECT_EQ(Get32(h, 24), b.fixedSlot(2));        // deleted-record chain head
  // Deleted slots still count towards the end address, since they remain part of the file.
  EXPECT_EQ(Get32(h, 32), 512u + 1024 + 3 * 31);  // end of the last slot
  ASSERT_EQ(file.size(), 512u + 1024 + 3 * 31);
  EXPECT_EQ(Slice(file, 512, 5), (Bytes{kTypeKey, 0, 0, 2, 0}));
  EXPECT_EQ(Slice(file, 512 + 6, 4), (Bytes{0xFF, 0xFF, 0xFA, 0x00}));  // -1536
  EXPECT_EQ(Slice(file, b.fixedSlot(0), 31),
            Cat({Bytes{2}, Text("k0"), Repeat(6, 0), Bytes{0, 4}, Text("data"), Repeat(16, 0)}));
  // -1567 = 0xFFFFF9E1; the rest of the slot keeps its old bytes.
  EXPECT_EQ(Slice(file, b.fixedSlot(2), 5), (Bytes{0xFF, 0xFF, 0xFF, 0xF9, 0xE1}));
  // Offset 9 lies past the key length and the 8-byte key area, beyond the overwritten bytes, so
  // the old data length and data are still there.
  EXPECT_EQ(Slice(file, b.fixedSlot(2) + 9, 6), Cat({Bytes{0, 4}, Text("data")}));
  EXPECT_EQ(Slice(file, b.fixedSlot(1), 5), (Bytes{0xFF, 0, 0, 0, 0}));

  KeyedFileBuilder f(layout);
  f.setFreeBlockChain({512, 2048});
  const Bytes free = f.fileBytes();
  EXPECT_EQ(Get32(free, 28), 512u);
  // A free block holds its own address in bytes 1 to 4 and the next free block's address from byte
  // 6, not negated: 512 links to 2048, whose link is 0.
  EXPECT_EQ(Slice(free, 512, 10), (Bytes{0, 0, 0, 2, 0, 0, 0, 0, 8, 0}));
  EXPECT_EQ(Slice(free, 2048, 10), (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Get32(free, 32), 2048u + 1024);
}

TEST(FixtureTest, DictionaryChain) {
  KeyedFileBuilder b;
  const std::vector<uint32_t> at = b.addDictionary({Text("zero"), Text("one"), Text("")});
  // The dictionary block follows the map block, at 1536. An entry's address is the block's plus
  // its slot number counted from 1, and the header link names the first entry.
  ASSERT_EQ(at, (std::vector<uint32_t>{1537, 1538, 1539}));
  EXPECT_EQ(Get32(b.headerBytes(), 243), 1537u);
  const Bytes& img = b.block(1536);
  EXPECT_EQ(img[0], kTypeDictionary);
  EXPECT_EQ(img[5], 3);
  EXPECT_EQ(Get16(img, 8), 1018 - 14);
  // Each entry holds the next address, the previous address, its own length and the text, with 0
  // at either end of the chain. The length includes the 10 bytes before the text, so "zero" gives
  // 14 and the empty text still takes 10.
  EXPECT_EQ(Slice(img, 6 + 1004, 14), Cat({Be32(1538), Be32(0), Be16(14), Text("zero")}));
  EXPECT_EQ(Get16(img, 10), 1004 - 13);
  EXPECT_EQ(Slice(img, 6 + 991, 13), Cat({Be32(1539), Be32(1537), Be16(13), Text("one")}));
  EXPECT_EQ(Slice(img, 6 + 981, 10), Cat({Be32(0), Be32(1538), Be16(10)}));
  EXPECT_EQ(2 + 2 * 3 + Get16(img, 6) + 14 + 13 + 10, 1018);
}

TEST(FixtureTest, WritesSegmentAndLinkFiles) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lqf_fixture_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "KEYED").string();
  const std::string target = (dir / "ELSEWHERE").string();
  // The link file has room for a 60-byte name, padded with spaces, so a longer temporary path
  // could not be checked below.
  ASSERT_LE(target.size(), 60u);

  KeyedFileBuilder b;
  b.addKeyBlock(0, {EndEntry()}, 1);
  b.addKeyBlock(0, {EndEntry()}, 2);
  // Segment 2's content then goes to the target, and the file at the usual .002 name holds only
  // the link to it.
  b.linkSegment(2, target);
  b.write(path);

  EXPECT_EQ(ReadFileBytes(path), b.fileBytes(0));
  EXPECT_EQ(ReadFileBytes(path + ".001"), b.fileBytes(1));
  EXPECT_EQ(ReadFileBytes(target), b.fileBytes(2));
  const Bytes link = ReadFileBytes(path + ".002");
  ASSERT_EQ(link.size(), 512u);
  EXPECT_EQ(Slice(link, 4, 4), Text("lnk]"));
  std::string name = target;
  name.resize(60, ' ');
  EXPECT_EQ(Slice(link, 8, 60), Text(name));
  EXPECT_EQ(b.headerBytes()[248], 2);
  std::filesystem::remove_all(dir);
}

TEST(FixtureTest, RawBytesGoOverEverything) {
  KeyedFileBuilder b;
  // Placed bytes are applied after the header and blocks are built, so they also replace fields
  // the builder computes itself, such as the address stored in a block.
  b.place(0, Text("[Nokey!]"));
  b.place(512 + 1, Be32(0xDEAD));  // the map block's own address, damaged
  const Bytes file = b.fileBytes();
  EXPECT_EQ(Slice(file, 0, 8), Text("[Nokey!]"));
  EXPECT_EQ(Get32(file, 513), 0xDEADu);
}

}  // namespace
