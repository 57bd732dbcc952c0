// Start-up of a tiny-model .COM built with g++ -m16.
//
// DOS enters at offset 0x100 with CS = DS = ES = SS = the program segment
// prefix and the stack at the top of whatever memory it gave us. We first
// make sure the processor is a 386 or later, with instructions that an 8086
// runs; then we check that DOS gave us the block the program needs, move
// the stack to the top of that block, give the rest of the memory back, zero
// .bss, split the command tail into argv and call main(argc, argv). Its
// return value is the exit status.
//
// The compiled code is 32-bit code behind operand-size prefixes: it
// addresses locals through the whole of ESP and EBP and returns with retl,
// so the upper halves of ESP and EBP must be zero and main is called with
// calll. Nothing before cpu_ok may use a 32-bit register or an instruction
// newer than the 8086: the DOS tests disassemble that stretch as 8086 code
// and run it on models of the three processors' flags.
//
// CARVEX_PRETEND_CPU (86 or 286) builds a test variant whose flag probes read
// what that processor would give, so that the refusal can be run under an
// emulator that only offers a 386 or later.
    .code16

// Reads FLAGS into AX, as the processor at hand gives it (or, in a test
// variant, as the processor named by CARVEX_PRETEND_CPU would).
    .macro probe_flags
    pushf
    popw    %ax
#if CARVEX_PRETEND_CPU == 86
    orw     $0xf000, %ax            // an 8086 reads bits 12 to 15 as set
#elif CARVEX_PRETEND_CPU == 286
    andw    $0x0fff, %ax            // a 286 in real mode reads them as clear
#endif
    .endm

    .section .text.entry, "ax", @progbits
    .globl _start
_start:
    // Bits 12 to 15 of FLAGS tell the processors apart. An 8086 (and an
    // 80186) always reads them as set; a 286 in real mode always reads them
    // as clear; a 386 keeps what POPF put into bits 12 to 14 (the I/O
    // privilege level and the nested-task flag).
    pushf
    popw    %bx                     // the flags as DOS gave them
    movw    %bx, %ax
    andw    $0x0fff, %ax            // try to clear bits 12 to 15
    pushw   %ax
    popf
    probe_flags
    andw    $0xf000, %ax
    cmpw    $0xf000, %ax
    je      too_old                 // they stayed set: an 8086 or 80186
    movw    %bx, %ax
    orw     $0x7000, %ax            // try to set bits 12 to 14
    pushw   %ax
    popf
    probe_flags
    pushw   %bx
    popf                            // the flags as they were
    testw   $0x7000, %ax
    jnz     cpu_ok                  // they stayed clear: a 286

// The two refusals write their text to standard error and end with status 1.
// They stand here, before cpu_ok, so that every jump to them is a short
// jump of the 8086 (the assembler turns a longer conditional jump into one
// that only a 386 runs). Like every message of the program, the texts end
// without a line end.
too_old:
    movw    $too_old_text, %dx
    movw    $too_old_text_end - too_old_text, %cx
refuse:
    movb    $0x40, %ah
    movw    $2, %bx
    int     $0x21
    movw    $0x4c01, %ax
    int     $0x21
no_room:
    movw    $no_room_text, %dx
    movw    $no_room_text_end - no_room_text, %cx
    jmp     refuse

cpu_ok:
    cld

    // The word at offset 2 of the prefix is the segment just past our
    // memory; that minus CS is how many paragraphs we may use.
    movw    2, %ax
    movw    %cs, %bx
    subw    %bx, %ax
    cmpw    $__paragraphs, %ax
    jb      no_room
    // No jump comes here: the label marks where the processor and memory
    // checks end, and tests/dos/check_com.py runs the start-up in its 8086,
    // 286 and 386 models until it reaches this address.
memory_ok:
    movl    $__stack_top, %esp
    xorl    %ebp, %ebp

    // Keep only what the program needs (ES is still the prefix).
    movb    $0x4a, %ah
    movw    $__paragraphs, %bx
    int     $0x21

    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb

    // The argument vector, cut from the command tail at offset 80h of the
    // prefix: a count byte, then at most 126 characters ending in a carriage
    // return. The tail is copied out first, since the same bytes are the
    // default disk transfer area. Blanks, tabs and the closing carriage
    // return (all at most ' ') end an argument and become zeros; DOS has no
    // quoting. An argument begins at every other character that follows a
    // zero. The pointers are 32 bits wide; their upper halves, like the
    // zero after the last one, were left by the clearing of .bss.
    movw    $0x81, %si
    movw    $tail, %di
    movw    $argv + 4, %bx          // argv[0] is the empty program_name
    movw    $program_name, argv
    xorw    %cx, %cx
    movb    0x80, %cl
    cmpb    $tail_room, %cl
    jbe     1f
    movb    $tail_room, %cl
1:  xorb    %ah, %ah                // the character before
    jcxz    3f
2:  lodsb
    cmpb    $' ', %al
    ja      4f
    xorb    %al, %al
    jmp     5f
4:  testb   %ah, %ah
    jnz     5f
    movw    %di, (%bx)
    addw    $4, %bx
5:  stosb
    movb    %al, %ah
    loop    2b
3:
    // main(argc, argv): the C++ code passes its first arguments in EAX and
    // EDX (-mregparm=3).
    movzwl  %bx, %eax
    subw    $argv, %ax
    shrw    $2, %ax
    movl    $argv, %edx
    calll   main

    movb    $0x4c, %ah              // end with AL as the status
    int     $0x21

// The texts sit with the others in read-only data, each ended by a zero that
// is not written, so that the check of the manual finds them there.
    .section .rodata.startup, "a", @progbits
no_room_text:
    .ascii  "Not enough memory"
no_room_text_end:
    .byte   0
too_old_text:
    .ascii  "Error: carvex needs a 386 or later"
too_old_text_end:
    .byte   0

// At most 63 arguments fit in 126 characters, each with its separator.
    .set    tail_room, 126
    .section .bss.startup, "aw", @nobits
    .balign 4
argv:
    .skip   4 * (1 + 63 + 1)
tail:
    .skip   tail_room + 1
program_name:
    .skip   1

    .section .note.GNU-stack, "", @progbits
