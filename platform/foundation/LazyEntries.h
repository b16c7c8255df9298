#pragma once
// Entries for a shared library that is loaded on the first call of any of its functions
// rather than at process start (x86-64, System V calling convention).
//
// For each function `name` of a set called `prefix`, LK_LAZY_ENTRY emits:
//   - a hidden global function `name`, which the program's own calls bind to (a direct
//     `jmp` through `prefixSlot_name`, arguments untouched);
//   - the slot, which the assembler fills with a first-call thunk, so it is valid before
//     any initialiser runs;
//   - the thunk, which passes the slot's address in r11 to `prefixFirstCall`.
// LK_LAZY_FIRST_CALL(prefix) emits `prefixFirstCall`: it keeps every argument register
// (integer, vector, and al of variadic calls) across a call of the C function
//   extern "C" void prefixResolve(void** slot);
// which the user defines (hidden): it loads the library and stores the real function in
// the slot (and may fill every other slot at once) with a release store, or ends the
// process; LazyLibrary does that for a whole set. The call then goes on through the slot as if FFmpeg's, curl's... function had
// been called directly. Entries are hidden, so a library loaded later never binds to them.
// Declare the slots to C++ (inside extern "C") with LK_LAZY_SLOT_DECLARATION.

#if !defined(__x86_64__)
#error "LazyEntries.h is written for x86-64"
#endif

#define LK_LAZY_SLOT_DECLARATION(prefix, name) \
    extern __attribute__((visibility("hidden"))) void* prefix##Slot_##name;

#define LK_LAZY_ENTRY(prefix, name)                                  \
    asm(".text\n"                                                    \
        ".globl " #name "\n"                                         \
        ".hidden " #name "\n"                                        \
        ".type " #name ", @function\n"                               \
        ".p2align 4\n" #name ":\n"                                   \
        "    jmp *" #prefix "Slot_" #name "(%rip)\n"                 \
        ".size " #name ", .-" #name "\n"                             \
        ".globl " #prefix "Thunk_" #name "\n"                        \
        ".hidden " #prefix "Thunk_" #name "\n"                       \
        ".type " #prefix "Thunk_" #name ", @function\n"              \
        #prefix "Thunk_" #name ":\n"                                 \
        "    leaq " #prefix "Slot_" #name "(%rip), %r11\n"           \
        "    jmp " #prefix "FirstCall\n"                             \
        ".size " #prefix "Thunk_" #name ", .-" #prefix "Thunk_" #name "\n" \
        ".data\n"                                                    \
        ".p2align 3\n"                                               \
        ".globl " #prefix "Slot_" #name "\n"                         \
        ".hidden " #prefix "Slot_" #name "\n"                        \
        ".type " #prefix "Slot_" #name ", @object\n"                 \
        #prefix "Slot_" #name ":\n"                                  \
        "    .quad " #prefix "Thunk_" #name "\n"                     \
        ".size " #prefix "Slot_" #name ", 8\n"                       \
        ".text\n");

// Entered with the stack 8 bytes off 16-byte alignment (the caller's return address);
// eight pushes keep it so and 136 bytes align it for the call.
#define LK_LAZY_FIRST_CALL(prefix)                                   \
    asm(".text\n"                                                    \
        ".globl " #prefix "FirstCall\n"                              \
        ".hidden " #prefix "FirstCall\n"                             \
        ".type " #prefix "FirstCall, @function\n"                    \
        ".p2align 4\n"                                               \
        #prefix "FirstCall:\n"                                       \
        "    .cfi_startproc\n"                                       \
        "    pushq %r11\n    .cfi_adjust_cfa_offset 8\n"             \
        "    pushq %rdi\n    .cfi_adjust_cfa_offset 8\n"             \
        "    pushq %rsi\n    .cfi_adjust_cfa_offset 8\n"             \
        "    pushq %rdx\n    .cfi_adjust_cfa_offset 8\n"             \
        "    pushq %rcx\n    .cfi_adjust_cfa_offset 8\n"             \
        "    pushq %r8\n     .cfi_adjust_cfa_offset 8\n"             \
        "    pushq %r9\n     .cfi_adjust_cfa_offset 8\n"             \
        "    pushq %rax\n    .cfi_adjust_cfa_offset 8\n"             \
        "    subq $136, %rsp\n    .cfi_adjust_cfa_offset 136\n"      \
        "    movdqu %xmm0, 0(%rsp)\n"                                \
        "    movdqu %xmm1, 16(%rsp)\n"                               \
        "    movdqu %xmm2, 32(%rsp)\n"                               \
        "    movdqu %xmm3, 48(%rsp)\n"                               \
        "    movdqu %xmm4, 64(%rsp)\n"                               \
        "    movdqu %xmm5, 80(%rsp)\n"                               \
        "    movdqu %xmm6, 96(%rsp)\n"                               \
        "    movdqu %xmm7, 112(%rsp)\n"                              \
        "    movq %r11, %rdi\n"                                      \
        "    call " #prefix "Resolve\n"                              \
        "    movdqu 0(%rsp), %xmm0\n"                                \
        "    movdqu 16(%rsp), %xmm1\n"                               \
        "    movdqu 32(%rsp), %xmm2\n"                               \
        "    movdqu 48(%rsp), %xmm3\n"                               \
        "    movdqu 64(%rsp), %xmm4\n"                               \
        "    movdqu 80(%rsp), %xmm5\n"                               \
        "    movdqu 96(%rsp), %xmm6\n"                               \
        "    movdqu 112(%rsp), %xmm7\n"                              \
        "    addq $136, %rsp\n    .cfi_adjust_cfa_offset -136\n"     \
        "    popq %rax\n    .cfi_adjust_cfa_offset -8\n"             \
        "    popq %r9\n     .cfi_adjust_cfa_offset -8\n"             \
        "    popq %r8\n     .cfi_adjust_cfa_offset -8\n"             \
        "    popq %rcx\n    .cfi_adjust_cfa_offset -8\n"             \
        "    popq %rdx\n    .cfi_adjust_cfa_offset -8\n"             \
        "    popq %rsi\n    .cfi_adjust_cfa_offset -8\n"             \
        "    popq %rdi\n    .cfi_adjust_cfa_offset -8\n"             \
        "    popq %r11\n    .cfi_adjust_cfa_offset -8\n"             \
        "    jmp *(%r11)\n"                                          \
        "    .cfi_endproc\n"                                         \
        ".size " #prefix "FirstCall, .-" #prefix "FirstCall\n");
