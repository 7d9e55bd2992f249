/* SPDX-License-Identifier: Apache-2.0 */
/* Added to gnu-efi's elf_x86_64_efi.lds, which has no place for the C++
   static constructors nor for zeroed data in sections of their own (inline
   variables). The constructors' table goes after the data, bounded by
   __init_array_start and __init_array_end, with the zeroed data after it,
   stored as zeros in the file (as gnu-efi stores .bss in .data: the loader
   keeps no section without contents). Its relocations go right after the
   others, so that the one range the self-relocation walks covers them. */
SECTIONS
{
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    *(.bss.*)
  }
}
INSERT AFTER .data;
SECTIONS
{
  .rela.init_array : { *(.rela.init_array) }
}
INSERT AFTER .rela;
