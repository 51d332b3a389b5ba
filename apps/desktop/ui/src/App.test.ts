import { render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import App from './App.svelte';

describe('App shell', () => {
  it('mounts and shows the product name', () => {
    render(App);
    expect(screen.getByRole('heading').textContent).toBe('Tarnwick');
  });
});
