/* Link script for a tiny-model .COM: one 64 KiB segment, CS = DS = ES = SS,
   loaded by DOS at offset 0x100 behind the program segment prefix.

   Memory, from the bottom of the segment: the prefix (0x100 bytes), the
   image (code, read-only data, data), .bss (zeroed by the start-up, not in
   the file), then the stack up to __stack_top, the end of the block of
   __memory_size bytes that the program keeps. The start-up gives every
   paragraph above it back to DOS.

   The block has a fixed size, so that the memory the program needs is one
   figure that the manual can state: the stack takes what the image and
   .bss leave of it, and must be at least __stack_size bytes. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* __memory_size and __stack_size come from the build, with --defsym. */

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    /* Static constructors are not run by the start-up: there must be none. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    .data : { *(.data .data.*) }
    __image_end = .;

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }

    __stack_top = __memory_size;
    /* Paragraphs the program keeps, its prefix included (the prefix is the
       first paragraph of the segment, so this counts from offset 0). */
    __paragraphs = __memory_size / 16;

    /DISCARD/ : {
        *(.eh_frame .eh_frame.* .eh_frame_hdr)
        *(.comment)
        *(.note .note.*)
        *(.fini_array .fini_array.* .dtors .dtors.*)
    }
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported in a .COM")
ASSERT(__image_end - 0x100 < 4096, "the .COM image must stay under 4096 bytes")
ASSERT(__memory_size % 16 == 0, "the memory block must be whole paragraphs")
/* The stack ends below 0xFFF0 so that ESP never passes 0xFFFF: the compiled
   code addresses the stack through the whole 32-bit ESP. */
ASSERT(__stack_top <= 0xFFF0, "the memory block does not fit in 64 KiB")
ASSERT(__stack_top - __bss_end >= __stack_size,
       "image and .bss leave less than the stack needs of the memory block")
