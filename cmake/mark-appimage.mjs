// Copies a linked x86-64 ELF executable and marks the copy as an AppImage ("AI" and type 2 at
// offset 8 of the ELF identification, bytes the loader ignores). The console's update format
// check requires the mark; strip and objcopy would clear it, so this runs after linking.
//   node mark-appimage.mjs INPUT OUTPUT
import { chmodSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';

const [input, output] = process.argv.slice(2);
const bytes = readFileSync(input);
const elf64le = bytes.length >= 64 && bytes[0] === 0x7f && bytes.toString('latin1', 1, 4) === 'ELF' &&
  bytes[4] === 2 && bytes[5] === 1 && bytes.readUInt16LE(18) === 62;
if (!elf64le) {
  console.error(`${input} is not an x86-64 ELF executable`);
  process.exit(1);
}
bytes.write('AI', 8, 'latin1');
bytes[10] = 0x02;
const temp = `${output}.tmp`;
writeFileSync(temp, bytes);
chmodSync(temp, statSync(input).mode & 0o777);
renameSync(temp, output);
