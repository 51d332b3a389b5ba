// Shared set-up for component tests: nothing yet beyond the jsdom environment.
export {};
