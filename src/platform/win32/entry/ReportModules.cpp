// Placeholder: filled once the save dialog's module use is known.
