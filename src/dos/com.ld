/* Link script for a tiny-model .COM: one 64 KiB segment, CS = DS = ES = SS,
   loaded by DOS at offset 0x100 behind the program segment prefix.

   Memory, from the bottom of the segment: the prefix (0x100 bytes), the
   image (code, read-only data, data), .bss (zeroed by the start-up, not in
   the file), then the stack, __stack_size bytes ending at __stack_top. The
   start-up gives every paragraph above __stack_top back to DOS. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* __stack_size comes from the build, with --defsym. */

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

    . = ALIGN(16);
    __stack_top = . + __stack_size;
    /* Paragraphs the program keeps, its prefix included (the prefix is the
       first paragraph of the segment, so this counts from offset 0). */
    __paragraphs = (__stack_top + 15) / 16;

    /DISCARD/ : {
        *(.eh_frame .eh_frame.* .eh_frame_hdr)
        *(.comment)
        *(.note .note.*)
        *(.fini_array .fini_array.* .dtors .dtors.*)
    }
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported in a .COM")
ASSERT(__image_end - 0x100 < 4096, "the .COM image must stay under 4096 bytes")
/* The stack ends below 0xFFF0 so that ESP never passes 0xFFFF: the compiled
   code addresses the stack through the whole 32-bit ESP. */
ASSERT(__stack_top <= 0xFFF0, "image, .bss and stack do not fit in 64 KiB")
