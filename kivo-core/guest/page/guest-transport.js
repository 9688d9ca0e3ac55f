// Kivo: placeholder for the guest page send loop.
