/*
 * Defines kern_return_t as int, with success and invalid-argument codes.
 */
#pragma once

typedef int kern_return_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
